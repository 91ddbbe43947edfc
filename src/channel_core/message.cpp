/*
 * Turns a message body into its other forms (plain text, event summary, debug string, JSON), reads
 * it back from JSON, compares bodies and checks one against a channel's capabilities. The work is
 * done by visiting the variant, and a mix sends each of its parts through the same function again,
 * so stack use grows with the nesting depth. The summary is built on the plain text. The names and
 * tags written to JSON must match those the reader declares, so the two sides have to change
 * together.
 */
#include "channel_core/message.hpp"

#include <fmt/format.h>

#include "channel_core/overload.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace kelvo::channel_core {

namespace {

// The limit is in bytes but the cut is in characters. 81 ASCII characters become 77 plus three
// dots, 80 bytes in all; 100 two-byte characters (200 bytes) become 154 + 3 = 157 bytes, so a
// summary may be longer than 80 bytes.
constexpr std::size_t kSummaryMaxBytes = 80;
constexpr std::size_t kSummaryKeptChars = 77;

// Appends to the caller's string, so nested parts write into one buffer in order. A mix of the
// texts a and b gives `Mixed { parts: [Text { text: "a" }, Text { text: "b" }] }`.
void append_debug(std::string& out, const MessageContent& content) {
  std::visit(Overload{[&](const MessageContent::Text& t) {
                        out += "Text { text: ";
                        text::append_debug_quoted(out, t.text);
                        out += " }";
                      },
                      [&](const MessageContent::Attachment& a) {
                        out += "Attachment { media_ref: ";
                        text::append_debug_quoted(out, a.media_ref);
                        out += ", mime: ";
                        text::append_debug_quoted(out, a.mime);
                        out += ", caption: ";
                        // Keeps an empty caption, Some(""), apart from an unset one, None; as_text
                        // gives an empty string for both.
                        if (a.caption) {
                          out += "Some(";
                          text::append_debug_quoted(out, *a.caption);
                          out += ")";
                        } else {
                          out += "None";
                        }
                        out += " }";
                      },
                      [&](const MessageContent::Mixed& m) {
                        out += "Mixed { parts: [";
                        for (std::size_t i = 0; i < m.parts.size(); ++i) {
                          if (i > 0) out += ", ";
                          append_debug(out, m.parts[i]);
                        }
                        out += "] }";
                      }},
             content.value());
}

// Walks the parts depth first and stops at the first refusal. With both flags off, a mix of an
// attachment and then a text reports "attachments". The mix itself needs no flag of its own.
ChannelResult<void> check_supported(const MessageContent& content, const Capabilities& caps) {
  return std::visit(Overload{[&](const MessageContent::Text&) -> ChannelResult<void> {
                               if (!caps.text) return ChannelError::capability_disabled("text");
                               return {};
                             },
                             [&](const MessageContent::Attachment&) -> ChannelResult<void> {
                               if (!caps.attachments) return ChannelError::capability_disabled("attachments");
                               return {};
                             },
                             [&](const MessageContent::Mixed& m) -> ChannelResult<void> {
                               for (const auto& part : m.parts) {
                                 auto r = check_supported(part, caps);
                                 if (!r) return r;
                               }
                               return {};
                             }},
                    content.value());
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid; C++ makes that first initialisation happen once even when several threads arrive
// together.
const record::Tagged<MessageContent>& reader() {
  using record::Fields;
  using MC = MessageContent;
  static const auto tagged = [] {
    // The order of the field declarations matters, here and below: the array form carries no
    // names, so its values are matched by position, media_ref before mime.
    auto text = Fields<MC::Text>("struct variant MessageContent::Text").required("text", &MC::Text::text).excess_in_sequence();
    auto attachment = Fields<MC::Attachment>("struct variant MessageContent::Attachment")
                          .required("media_ref", &MC::Attachment::media_ref)
                          .required("mime", &MC::Attachment::mime)
                          .optional("caption", &MC::Attachment::caption)
                          .excess_in_sequence();
    auto mixed =
        Fields<MC::Mixed>("struct variant MessageContent::Mixed").required("parts", &MC::Mixed::parts).excess_in_sequence();
    // The variants are registered in the order of MessageContent::Kind, because the tag may also
    // come as an index: 1 has to mean an attachment.
    return record::Tagged<MC>("MessageContent", "kind")
        .variant("text", std::move(text))
        .variant("attachment", std::move(attachment))
        .variant("mixed", std::move(mixed))
        .accept_index();
  }();
  return tagged;
}

}  // namespace

// These strings are also the "kind" tags in the JSON, so they must equal the ones registered in
// reader().
std::string_view MessageContent::kind_name() const noexcept {
  switch (kind()) {
    case Kind::Text: return "text";
    case Kind::Attachment: return "attachment";
    case Kind::Mixed: return "mixed";
  }
  // Reached only for a value outside the enumerators; the switch returns for the three it names.
  return "text";
}

std::string MessageContent::as_text() const {
  return std::visit(Overload{[](const Text& t) { return t.text; },
                             [](const Attachment& a) { return a.caption.value_or(std::string()); },
                             [](const Mixed& m) {
                               std::string out;
                               bool first = true;
                               // Parts without text leave no blank line: the text a, an attachment
                               // without caption and the text b give a and b with a single line
                               // feed between them.
                               for (const auto& part : m.parts) {
                                 std::string piece = part.as_text();
                                 if (piece.empty()) continue;
                                 if (!first) out += '\n';
                                 out += piece;
                                 // Cleared only after something was added, so empty parts at the
                                 // front do not lead to a leading line feed.
                                 first = false;
                               }
                               return out;
                             }},
                    value_);
}

std::string MessageContent::summary() const {
  std::string plain = as_text();
  // An attachment whose caption is set but empty lands here too, as does a mix whose parts all
  // lack text.
  if (plain.empty()) {
    switch (kind()) {
      case Kind::Text: return std::string();
      case Kind::Mixed: return "<mixed>";
      case Kind::Attachment: return fmt::format("<attachment: {}>", std::get<Attachment>(value_).mime);
    }
  }
  // A text of exactly 80 bytes is returned whole.
  if (plain.size() > kSummaryMaxBytes) {
    // Counting characters keeps the cut from falling inside a multi-byte one.
    std::string cut(text::take_chars(plain, kSummaryKeptChars));
    cut += "...";
    return cut;
  }
  return plain;
}

std::string MessageContent::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

json::Value MessageContent::to_json() const {
  json::Value v = json::Value::object();
  v["kind"] = std::string(kind_name());
  std::visit(Overload{[&](const Text& t) { v["text"] = t.text; },
                      [&](const Attachment& a) {
                        v["media_ref"] = a.media_ref;
                        v["mime"] = a.mime;
                        // An unset caption leaves the key out rather than writing null; an empty
                        // one is written as "".
                        if (a.caption) v["caption"] = *a.caption;
                      },
                      [&](const Mixed& m) {
                        json::Value parts = json::Value::array();
                        for (const auto& part : m.parts) parts.push_back(part.to_json());
                        v["parts"] = std::move(parts);
                      }},
             value_);
  return v;
}

// Goes by way of the Read specialisation at the end of this file, which hands the node to
// reader().
record::Result<MessageContent> MessageContent::from_json(const json::Value& value) {
  return record::read<MessageContent>(value);
}

bool operator==(const MessageContent& a, const MessageContent& b) {
  // This test must come first: the visitor below takes the same alternative out of b, and std::get
  // would throw if b held another one.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(Overload{[&](const MessageContent::Text& t) { return t.text == std::get<MessageContent::Text>(b.value_).text; },
                             [&](const MessageContent::Attachment& x) {
                               const auto& y = std::get<MessageContent::Attachment>(b.value_);
                               return x.media_ref == y.media_ref && x.mime == y.mime && x.caption == y.caption;
                             },
                             [&](const MessageContent::Mixed& m) {
                               // The vector comparison comes back to this operator for each pair
                               // of parts, so the order of the parts counts.
                               return m.parts == std::get<MessageContent::Mixed>(b.value_).parts;
                             }},
                    a.value_);
}

ChannelResult<void> ensure_content_supported(const MessageContent& content, const Capabilities& capabilities) {
  return check_supported(content, capabilities);
}

}  // namespace kelvo::channel_core

namespace kelvo::record {

// The hook through which the record kit reads a MessageContent, also when it is a field of another
// record. It can reach reader(), which has internal linkage, only from this source file.
Result<channel_core::MessageContent> Read<channel_core::MessageContent>::read(const Node& node) {
  return channel_core::reader().read(node);
}

}  // namespace kelvo::record
