/*
 * Checks how the raw argument text of a tool call becomes a JSON value. Text made up of blanks
 * alone yields null, other text must be a single complete JSON value, and failures come back as
 * Tool errors carrying the reader's message. call_with() fixes the call's id and name, so only the
 * raw text varies.
 */
#include "core/tool_call.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

ParsedToolCall call_with(std::string raw) { return ParsedToolCall{"call-1", "search", std::move(raw)}; }

// Blank is judged more broadly than JSON whitespace: Unicode spaces, vertical tab and form feed
// count too, but only when nothing else is in the text.
TEST(ToolCallArguments, BlankTextIsNull) {
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  const std::string cases[] = {
      "",
      "   ",
      " \t\r\n",
      "\u3000",
      "\u0085\u00a0\u1680",
      "\u2000\u200a\u2028\u2029\u202f\u205f",
      "\v\f",
  };
  for (const auto& raw : cases) {
    const auto args = call_with(raw).arguments();
    ASSERT_TRUE(args.has_value()) << raw << ": " << args.error().display();
    EXPECT_TRUE(args->is_null()) << raw;
  }
}

TEST(ToolCallArguments, JsonTextIsParsedWhole) {
  struct Case {
    std::string raw;
    json::Value want;
  };
  // The explicit text "null" gives the same value as blank text. Member order in the source does
  // not matter: q comes before n in the input but after it in the expected value.
  const Case cases[] = {
      {" {} ", json::Value::object()},
      {"\t\n{\"q\": \"x\", \"n\": 2}\r\n", json::Value{{"n", 2}, {"q", "x"}}},
      {"[1,2]", json::Value{1, 2}},
      {"\"text\"", json::Value("text")},
      {"null", json::Value(nullptr)},
  };
  for (const auto& c : cases) {
    const auto args = call_with(c.raw).arguments();
    ASSERT_TRUE(args.has_value()) << c.raw << ": " << args.error().display();
    EXPECT_TRUE(json::strict_equal(*args, c.want)) << c.raw << " -> " << args->dump();
  }
}

TEST(ToolCallArguments, ParseFailuresAreToolErrors) {
  const std::string cases[] = {
      "{",
      "\u00a0{}",  // only ASCII blanks may surround the value
      "{}\u3000",
      "{} {}",
      "{'a': 1}",
      "x",
  };
  for (const auto& raw : cases) {
    const auto args = call_with(raw).arguments();
    ASSERT_FALSE(args.has_value()) << raw;
    EXPECT_EQ(args.error().kind(), ErrorKind::Tool) << raw;
    // message() starts at the parse prefix; display() puts the Tool kind's own prefix in front of
    // it.
    EXPECT_EQ(args.error().message().rfind("tool args parse: ", 0), 0u) << args.error().message();
    EXPECT_EQ(args.error().display().rfind("tool invocation failed: tool args parse: ", 0), 0u);
  }
}

TEST(ToolCallArguments, FailureTextIsTheReadersMessageWithItsPosition) {
  const std::string raw = "{\"a\": tru}";
  // Parsing the same text directly supplies the expected message, so wording and column may change
  // in the reader without breaking this test.
  const auto expected = json::parse(raw);
  ASSERT_FALSE(expected.has_value());
  const auto args = call_with(raw).arguments();
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error().message(), "tool args parse: " + expected.error().to_string());
  EXPECT_NE(args.error().message().find(" at line 1 column "), std::string::npos) << args.error().message();
}

}  // namespace
}  // namespace kelvo
