/*
 * Pins down the forms a message content takes: plain text, summary, debug text and JSON, then the
 * reader that turns JSON back into content and the check against a channel's capabilities. Most
 * tests run a table of rows through one loop and compare whole strings, so a change in wording,
 * key order or escaping fails the row. The debug form has its own table and also serves the reader
 * table as the way to show what was read.
 */
#include "channel_core/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::channel_core {
namespace {

using MC = MessageContent;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// One row holds a content with both of its text forms. as_text is not shortened; summary is, and
// it puts a placeholder where an attachment or a mix has no text.
struct TextCase {
  const char* name;
  MessageContent content;
  std::string as_text;
  std::string summary;
};

TEST(MessageContent, PlainTextAndSummary) {
  const std::string hundred = repeat("a", 100);
  const std::string eighty = repeat("b", 80);
  const std::string eighty_one = repeat("c", 81);
  const std::string four_byte = repeat("\xF0\x9F\x98\x80", 30);  // 30 characters, 120 bytes
  const std::string two_byte = repeat("\xC3\xA9", 100);          // 100 characters, 200 bytes
  // A summary is cut when the text is over 80 bytes, but the cut counts characters: at most 77 are
  // kept and "..." is added. 81 bytes of "c" become 77 + 3 = 80. The 30 four-byte characters are
  // 120 bytes, so the dots are added although nothing is removed. The 100 two-byte characters keep
  // 77, which gives 154 + 3 = 157 bytes, so a summary can be longer than 80 bytes. Parts without
  // text add no blank line to a mix.
  const std::vector<TextCase> cases = {
      {"text", MC::text("hi"), "hi", "hi"},
      {"empty text", MC::text(""), "", ""},
      {"captioned attachment", MC::attachment("m1", "image/png", "look"), "look", "look"},
      {"bare attachment", MC::attachment("m1", "image/png"), "", "<attachment: image/png>"},
      {"mix skips empty parts", MC::mixed({MC::text("a"), MC::attachment("m", "image/png"), MC::text("b")}), "a\nb",
       "a\nb"},
      {"empty mix", MC::mixed({}), "", "<mixed>"},
      {"mix of bare attachments", MC::mixed({MC::attachment("m", "a/b"), MC::attachment("n", "c/d")}), "", "<mixed>"},
      {"nested mix", MC::mixed({MC::mixed({MC::text("x")}), MC::mixed({}), MC::text("y")}), "x\ny", "x\ny"},
      {"100 ASCII characters are cut", MC::text(hundred), hundred, repeat("a", 77) + "..."},
      {"80 bytes stay whole", MC::text(eighty), eighty, eighty},
      {"81 bytes are cut", MC::text(eighty_one), eighty_one, repeat("c", 77) + "..."},
      {"over 80 bytes in at most 77 characters", MC::text(four_byte), four_byte, four_byte + "..."},
      {"cut at a character, never inside one", MC::text(two_byte), two_byte, repeat("\xC3\xA9", 77) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.as_text(), c.as_text) << c.name;
    EXPECT_EQ(c.content.summary(), c.summary) << c.name;
  }
  EXPECT_EQ(MC::text(hundred).summary().size(), 80u);
}

TEST(MessageContent, DebugFormQuotesEveryString) {
  // The expected texts are raw literals, so the newline in the second row must come out as a
  // backslash followed by n, beside the escaped quote and backslash. An absent caption shows as
  // None and a present one as Some.
  const std::vector<std::pair<MessageContent, std::string>> cases = {
      {MC::text("hi"), R"(Text { text: "hi" })"},
      {MC::text("a\"b\\c\n"), R"(Text { text: "a\"b\\c\n" })"},
      {MC::attachment("m1", "image/png"), R"(Attachment { media_ref: "m1", mime: "image/png", caption: None })"},
      {MC::attachment("m1", "image/png", "c"),
       R"(Attachment { media_ref: "m1", mime: "image/png", caption: Some("c") })"},
      {MC::mixed({}), "Mixed { parts: [] }"},
      {MC::mixed({MC::text("a"), MC::mixed({})}), R"(Mixed { parts: [Text { text: "a" }, Mixed { parts: [] }] })"},
  };
  for (const auto& [content, debug] : cases) EXPECT_EQ(content.debug(), debug);
}

TEST(MessageContent, JsonFormLeavesAnAbsentCaptionOutAndSortsKeys) {
  // Comparing dumped text makes key order part of the check: "caption" comes before "kind", and
  // without a caption the key is missing rather than null.
  EXPECT_EQ(json::dump(MC::text("hi").to_json()), R"({"kind":"text","text":"hi"})");
  EXPECT_EQ(json::dump(MC::attachment("m1", "image/png").to_json()), R"({"kind":"attachment","media_ref":"m1","mime":"image/png"})");
  EXPECT_EQ(json::dump(MC::attachment("m1", "image/png", "c").to_json()),
            R"({"caption":"c","kind":"attachment","media_ref":"m1","mime":"image/png"})");
  EXPECT_EQ(json::dump(MC::mixed({MC::text("a"), MC::mixed({})}).to_json()),
            R"({"kind":"mixed","parts":[{"kind":"text","text":"a"},{"kind":"mixed","parts":[]}]})");
}

TEST(MessageContent, EveryWrittenFormReadsBackAsItself) {
  // An attachment without a caption and one with an empty caption are different values: the first
  // writes no caption key, the second writes an empty string, and reading must not merge them.
  const std::vector<MessageContent> values = {
      MC::text(""), MC::text("hi"), MC::attachment("m", "t"), MC::attachment("m", "t", ""),
      MC::mixed({MC::text("a"), MC::attachment("m", "t", "c"), MC::mixed({MC::mixed({})})})};
  for (const auto& v : values) {
    auto back = MC::from_json(v.to_json());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, v) << v.debug();
  }
}

// The json text has to parse, since the refusals under test come from the content reader and not
// from the JSON parser.
struct ReadCase {
  const char* name;
  const char* json;
  // Either the content read (its debug form) or the reader's message.
  std::string expected;
};

TEST(MessageContent, ReaderAcceptsTheTaggedFormsAndNamesWhatIsWrong) {
  // Content is read from an object with a kind key or from an array whose first element is the
  // tag. The tag is a name or an index: 0 reads as text, 2 as mixed, and 3 is out of range.
  // Lengths in the array errors leave the tag out, so ["attachment","m"] is reported as length 1
  // and the five-element row as length 4. The caption may be left off the end of an array even
  // though the error text asks for 3 elements. Keys the chosen kind does not use are skipped
  // without a type check.
  const std::vector<ReadCase> cases = {
      // Accepted.
      {"bare caption", R"({"kind":"attachment","media_ref":"m","mime":"t"})",
       R"(Attachment { media_ref: "m", mime: "t", caption: None })"},
      {"null caption", R"({"kind":"attachment","media_ref":"m","mime":"t","caption":null})",
       R"(Attachment { media_ref: "m", mime: "t", caption: None })"},
      {"keys in any order", R"({"mime":"t","caption":"c","media_ref":"m","kind":"attachment"})",
       R"(Attachment { media_ref: "m", mime: "t", caption: Some("c") })"},
      {"index tag", R"({"kind":0,"text":"hi"})", R"(Text { text: "hi" })"},
      {"unknown keys skipped", R"({"kind":"text","text":"hi","extra":1})", R"(Text { text: "hi" })"},
      {"text key in an attachment skipped", R"({"kind":"attachment","media_ref":"m","mime":"t","text":5})",
       R"(Attachment { media_ref: "m", mime: "t", caption: None })"},
      {"nested mix", R"({"kind":"mixed","parts":[{"kind":"text","text":"a"},{"kind":"mixed","parts":[]}]})",
       R"(Mixed { parts: [Text { text: "a" }, Mixed { parts: [] }] })"},
      {"array with null caption", R"(["attachment","m","t",null])",
       R"(Attachment { media_ref: "m", mime: "t", caption: None })"},
      {"array without caption", R"(["attachment","m","t"])", R"(Attachment { media_ref: "m", mime: "t", caption: None })"},
      {"array text", R"(["text","hi"])", R"(Text { text: "hi" })"},
      {"array index tag", R"([2,[]])", "Mixed { parts: [] }"},
      // Refused.
      {"string", R"("hi")", "invalid type: string \"hi\", expected internally tagged enum MessageContent"},
      {"null", "null", "invalid type: unit value, expected internally tagged enum MessageContent"},
      {"number", "5", "invalid type: integer `5`, expected internally tagged enum MessageContent"},
      {"no kind", R"({"text":"hi"})", "missing field `kind`"},
      {"empty array", "[]", "missing field `kind`"},
      {"capitalised tag", R"({"kind":"Text","text":"hi"})", "unknown variant `Text`, expected one of `text`, `attachment`, `mixed`"},
      {"index out of range", R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"null tag", R"({"kind":null})", "invalid type: unit value, expected variant identifier"},
      {"boolean tag", R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {"negative tag", R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"fractional tag", R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {"object tag", R"({"kind":{}})", "invalid type: map, expected variant identifier"},
      {"missing text", R"({"kind":"text"})", "missing field `text`"},
      {"missing media_ref", R"({"kind":"attachment","mime":"t"})", "missing field `media_ref`"},
      {"missing mime", R"({"kind":"attachment","media_ref":"m"})", "missing field `mime`"},
      {"missing parts", R"({"kind":"mixed"})", "missing field `parts`"},
      {"text not a string", R"({"kind":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {"caption not a string", R"({"kind":"attachment","media_ref":"m","mime":"t","caption":1})",
       "invalid type: integer `1`, expected a string"},
      {"parts not an array", R"({"kind":"mixed","parts":{}})", "invalid type: map, expected a sequence"},
      {"bad nested part", R"({"kind":"mixed","parts":[{"kind":"text"}]})", "missing field `text`"},
      {"array text without field", R"(["text"])",
       "invalid length 0, expected struct variant MessageContent::Text with 1 element"},
      {"array attachment with one string", R"(["attachment","m"])",
       "invalid length 1, expected struct variant MessageContent::Attachment with 3 elements"},
      {"array mix without parts", R"(["mixed"])",
       "invalid length 0, expected struct variant MessageContent::Mixed with 1 element"},
      {"array text too long", R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"array attachment too long", R"(["attachment","m","t","c","x"])",
       "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.name;
    auto r = MC::from_json(*value);
    // Both outcomes are reduced to one string, so content accepted by mistake shows up in the
    // failure as its debug form.
    EXPECT_EQ(r ? r->debug() : r.error().message, c.expected) << c.name;
  }
}

// A repeat is refused even when both values agree, as with the two equal kinds in the first row,
// and the error names the repeated key.
TEST(MessageContent, RepeatedKeysInTextAreRefused) {
  // Only text keeps repeats: a value built in memory cannot hold them.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"kind":"text","kind":"text","text":"a"})", "duplicate field `kind`"},
      {R"({"kind":"text","text":"a","text":"b"})", "duplicate field `text`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = record::read_text<MessageContent>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(MessageContent, CapabilityCheckRefusesTheFirstPartTheChannelCannotCarry) {
  Capabilities text_only = Capabilities::text_only();
  Capabilities none;
  Capabilities attachments_only;
  // Text is off unless set, so this channel would carry an attachment but not a text part.
  attachments_only.attachments = true;
  Capabilities everything_else;  // every flag but the two that are enforced
  everything_else.voice = everything_else.reactions = everything_else.typing = everything_else.threads_native = true;
  // Text first, attachment second: a text-only channel passes the first part and fails at the
  // second, while an attachments-only channel already fails at the first.
  const MessageContent both = MC::mixed({MC::text("a"), MC::attachment("m", "t")});
  struct Case {
    const char* name;
    MessageContent content;
    Capabilities caps;
    std::string error;  // empty: accepted
  };
  // The check goes down into nested mixes, and a mix needs no flag of its own: with no parts it
  // passes on a channel that has nothing enabled.
  const std::vector<Case> cases = {
      {"text on text", MC::text("a"), text_only, ""},
      {"attachment on text", MC::attachment("m", "t"), text_only, "capability disabled on this channel: attachments"},
      {"mix on text: the attachment", both, text_only, "capability disabled on this channel: attachments"},
      {"mix without text: the text part first", both, attachments_only, "capability disabled on this channel: text"},
      {"empty mix on nothing", MC::mixed({}), none, ""},
      {"nested attachment", MC::mixed({MC::mixed({MC::attachment("m", "t")})}), text_only,
       "capability disabled on this channel: attachments"},
      {"other flags never help", MC::text("a"), everything_else, "capability disabled on this channel: text"},
  };
  for (const auto& c : cases) {
    auto r = ensure_content_supported(c.content, c.caps);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ChannelErrc::CapabilityDisabled) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvo::channel_core
