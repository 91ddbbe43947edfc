#pragma once
// The body of every channel message, in both directions: text, an attachment, or a mix of
// parts (nesting to any depth). A plain value: copies are deep.
//
// JSON form (written with sorted keys, read in any order):
//   {"kind": "text", "text": "hi"}
//   {"kind": "attachment", "media_ref": "m1", "mime": "image/png", "caption": "c"}  (caption only when set)
//   {"kind": "mixed", "parts": [ ... ]}
// The reader also takes the tag as the variant's index (0, 1, 2) and the array form
// ["attachment", "m1", "image/png"], with the record kit's messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel_core/channel.hpp"
#include "channel_core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::channel_core {

class MessageContent {
 public:
  enum class Kind : std::uint8_t { Text, Attachment, Mixed };

  struct Text {
    std::string text;
  };
  struct Attachment {
    std::string media_ref;  // the provider's reference to stored media
    std::string mime;
    std::optional<std::string> caption;
  };
  struct Mixed {
    std::vector<MessageContent> parts;
  };

  MessageContent() : value_(Text{}) {}
  MessageContent(Text t) : value_(std::move(t)) {}
  MessageContent(Attachment a) : value_(std::move(a)) {}
  MessageContent(Mixed m) : value_(std::move(m)) {}

  static MessageContent text(std::string text) { return Text{std::move(text)}; }
  static MessageContent attachment(std::string media_ref, std::string mime,
                                   std::optional<std::string> caption = std::nullopt) {
    return Attachment{std::move(media_ref), std::move(mime), std::move(caption)};
  }
  static MessageContent mixed(std::vector<MessageContent> parts) { return Mixed{std::move(parts)}; }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "text", "attachment" or "mixed".
  std::string_view kind_name() const noexcept;
  const std::variant<Text, Attachment, Mixed>& value() const noexcept { return value_; }

  // The plain text: a text's text, an attachment's caption (or nothing), the non-empty texts
  // of a mix's parts joined by line feeds.
  std::string as_text() const;
  // The short form shown in events: the plain text, cut to 77 characters and "..." when it
  // is longer than 80 bytes; without text "" (text), "<mixed>", or "<attachment: {mime}>".
  std::string summary() const;
  // `Text { text: "hi" }`, `Attachment { media_ref: "m", mime: "t", caption: None }`,
  // `Mixed { parts: [...] }`, strings debug-quoted.
  std::string debug() const;

  json::Value to_json() const;
  // Reads the JSON form (see the top of this file).
  static record::Result<MessageContent> from_json(const json::Value& value);

  friend bool operator==(const MessageContent& a, const MessageContent& b);

 private:
  std::variant<Text, Attachment, Mixed> value_;
};

// CapabilityDisabled ("text" or "attachments") for the first part the channel cannot carry;
// an empty mix passes. The other four flags are never consulted.
ChannelResult<void> ensure_content_supported(const MessageContent& content, const Capabilities& capabilities);

}  // namespace kelvo::channel_core

template <>
struct kelvo::record::Read<kelvo::channel_core::MessageContent> {
  static Result<kelvo::channel_core::MessageContent> read(const Node& node);
};
