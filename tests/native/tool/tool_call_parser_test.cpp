/*
 * Checks how streamed tool-call deltas from two providers are folded into finished calls of id,
 * name and argument text. The assembling tests pass JSON text to a helper that feeds one parser
 * delta by delta and then consumes it. The order of feeding matters, because argument fragments
 * are appended while a later id replaces the earlier one. The failure tests drive a parser
 * directly, since they inspect each error and then look at what the same parser still holds.
 */
#include "tool/tool_call_parser.hpp"

#include <gtest/gtest.h>

namespace kelvo::tool {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Feeds every delta (given as JSON text) and expects each to be accepted.
std::vector<ParsedToolCall> assemble(Provider provider, std::initializer_list<std::string_view> deltas) {
  ToolCallParser parser(provider);
  for (auto delta : deltas) {
    auto fed = parser.feed(parse(delta));
    // The message is built only when the expectation fails, so error() is not reached for an
    // accepted delta. A rejected delta is reported without ending the loop, and the later ones are
    // still fed.
    EXPECT_TRUE(fed) << delta << ": " << fed.error().display();
  }
  // Finishing takes the parser as an rvalue, so it is spent here and must come after the last
  // delta.
  return std::move(parser).finish();
}

TEST(Provider, Names) {
  EXPECT_EQ(provider_name(Provider::OpenAi), "openai");
  EXPECT_EQ(provider_name(Provider::Anthropic), "anthropic");
}

// Both deltas carry index 0, so their pieces join: "get_" and "weather" give get_weather, and the
// two argument halves give {"city":"Oslo"}. Neither half is valid JSON alone, so the text can be
// parsed only once complete.
TEST(OpenAiDeltas, AssembleNamesAndArgumentsPerIndex) {
  auto calls = assemble(Provider::OpenAi, {
                                              R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"get_","arguments":"{\"ci"}}]})",
                                              R"({"tool_calls":[{"index":0,"function":{"name":"weather","arguments":"ty\":\"Oslo\"}"}}]})",
                                          });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (ParsedToolCall{"c1", "get_weather", R"({"city":"Oslo"})"}));
  auto args = calls[0].arguments();
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["city"], "Oslo");
}

// Index 2 arrives before index 0, yet the result is sorted by index. The unused index 1 leaves no
// blank entry, so a call's position in the result is not its index: index 2 ends up at position 1.
// An empty tool_calls array is accepted and changes nothing.
TEST(OpenAiDeltas, InterleavedAndOutOfOrderIndexesComeBackAscending) {
  auto calls = assemble(Provider::OpenAi, {
                                              R"({"tool_calls":[{"index":2,"id":"c2","function":{"name":"b","arguments":"[1"}},
                                                                {"index":0,"id":"c0","function":{"name":"a"}}]})",
                                              R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}},
                                                                {"index":2,"function":{"arguments":",2]"}}]})",
                                              R"({"tool_calls":[]})",
                                          });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ParsedToolCall{"c0", "a", "{}"}));
  EXPECT_EQ(calls[1], (ParsedToolCall{"c2", "b", "[1,2]"}));
}

// The id goes from c1 to c9, while the arguments "{" and "}" join to "{}". Fields of the wrong
// JSON type (id 5, name 7, null arguments, a string as function) are skipped without an error and
// leave the earlier values standing.
TEST(OpenAiDeltas, ALaterIdReplacesAndOtherTypesAreIgnored) {
  auto calls = assemble(Provider::OpenAi, {
                                              R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}]})",
                                              R"({"tool_calls":[{"index":0,"id":"c9","function":{"arguments":"}"}}]})",
                                              R"({"tool_calls":[{"index":0,"id":5,"function":{"name":7,"arguments":null}}]})",
                                              R"({"tool_calls":[{"index":0,"function":"not an object"}]})",
                                          });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (ParsedToolCall{"c9", "f", "{}"}));
}

// 4294967296 is 2^32, whose low 32 bits are 0, so the second delta lands on the call at index 0
// and its name fragment makes "ab".
TEST(OpenAiDeltas, AnIndexWrapsToItsLow32Bits) {
  auto calls = assemble(Provider::OpenAi, {
                                              R"({"tool_calls":[{"index":0,"function":{"name":"a"}}]})",
                                              R"({"tool_calls":[{"index":4294967296,"function":{"name":"b"}}]})",
                                          });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "ab");
}

TEST(OpenAiDeltas, MalformedDeltasFailAndKeepWhatWasApplied) {
  struct Case {
    std::string_view delta;
    std::string display;
  };
  const Case cases[] = {
      {R"({"content":"hello"})", "tool invocation failed: openai: missing tool_calls"},
      {R"({})", "tool invocation failed: openai: missing tool_calls"},
      {R"({"tool_calls":{"index":0}})", "tool invocation failed: openai: missing tool_calls"},
      {R"([1])", "tool invocation failed: openai: missing tool_calls"},
      {R"({"tool_calls":[{"index":1,"id":"kept"},{"id":"x"}]})", "tool invocation failed: openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":1.0}]})", "tool invocation failed: openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":1e0}]})", "tool invocation failed: openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":-1}]})", "tool invocation failed: openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":"1"}]})", "tool invocation failed: openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":18446744073709551616}]})", "tool invocation failed: openai: tool_call missing index"},
      {R"({"tool_calls":[7]})", "tool invocation failed: openai: tool_call missing index"},
  };
  // One parser takes all the faulty deltas in turn, which also shows that an error does not stop
  // it from reading the next one. Integral-looking 1.0 and 1e0 are refused like -1 and "1", and so
  // is 18446744073709551616, which is 2^64 and one past the largest unsigned 64-bit value.
  ToolCallParser parser(Provider::OpenAi);
  for (const auto& c : cases) {
    auto fed = parser.feed(parse(c.delta));
    ASSERT_FALSE(fed) << c.delta;
    EXPECT_EQ(fed.error().kind(), ErrorKind::Tool);
    EXPECT_EQ(fed.error().display(), c.display) << c.delta;
  }
  // Still usable; the element before the faulty one in its delta stayed applied.
  ASSERT_TRUE(parser.feed(parse(R"({"tool_calls":[{"index":1,"function":{"name":"n"}}]})")));
  // Only index 1 exists: its id came from the delta that failed at its second element, its name
  // from the good delta after the loop. No arguments were ever sent, so their text is empty rather
  // than "{}".
  auto calls = std::move(parser).finish();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (ParsedToolCall{"kept", "n", ""}));
}

// Fragments for indexes 1 and 2 are interleaved and must reach their own blocks. Index 1 starts
// with an empty input object, which adds no text; otherwise its fragments would follow a stray
// "{}" and the result would not parse.
TEST(AnthropicDeltas, ContentBlocksAndInputFragments) {
  auto calls = assemble(Provider::Anthropic,
                        {
                            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"hi"}})",
                            R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"calc","input":{"b":1,"a":[2]}}})",
                            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"search","input":{}}})",
                            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
                            R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"+x"}})",
                            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"cats\"}"}})",
                            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ignored"}})",
                            R"({"type":"content_block_stop","index":1})",
                        });
  ASSERT_EQ(calls.size(), 3u);
  // Index 0 carried only text, yet it still yields an entry with three empty strings, so a
  // finished call may lack a name.
  EXPECT_EQ(calls[0], (ParsedToolCall{"", "", ""}));
  EXPECT_EQ(calls[1], (ParsedToolCall{"t1", "search", R"({"q":"cats"})"}));
  // The starting input is written out with sorted keys, {"a":[2],"b":1}, and the fragment "+x" is
  // appended to it. The result is not valid JSON, which shows that assembly does not check the
  // text.
  EXPECT_EQ(calls[2], (ParsedToolCall{"t2", "calc", R"({"a":[2],"b":1}+x)"}));
}

// The last block has no id or name, so "b" and "second" stay from the block before. Its empty
// array counts as input and replaces the text with "[]", unlike an empty object. These deltas have
// no top-level type, so the index and the content block are enough.
TEST(AnthropicDeltas, ANewToolUseBlockReplacesIdNameAndNonEmptyInput) {
  auto calls = assemble(Provider::Anthropic,
                        {
                            R"({"index":0,"content_block":{"type":"tool_use","id":"a","name":"first","input":{"x":1}}})",
                            R"({"index":0,"content_block":{"type":"tool_use","id":"b","name":"second","input":null}})",
                            R"({"index":0,"content_block":{"type":"tool_use","input":[]}})",
                        });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (ParsedToolCall{"b", "second", "[]"}));
}

// Even a message_start event, which has no index, is an error here, so a caller has to expect
// failures for such events. A delta that is a bare JSON string gives the same message as a
// missing, negative, fractional-form or quoted index.
TEST(AnthropicDeltas, ADeltaWithoutAnIndexFails) {
  ToolCallParser parser(Provider::Anthropic);
  for (auto delta : {R"({"type":"message_start","message":{}})", R"({"index":-1})", R"({"index":1.0})", R"({"index":"0"})",
                     R"("text")"}) {
    auto fed = parser.feed(parse(delta));
    ASSERT_FALSE(fed) << delta;
    EXPECT_EQ(fed.error().display(), "tool invocation failed: anthropic: delta missing index");
  }
  // None of the refused deltas may leave a blank entry behind.
  EXPECT_TRUE(std::move(parser).finish().empty());
}

TEST(ToolCallParser, NeverFedFinishesEmpty) {
  EXPECT_TRUE(ToolCallParser(Provider::OpenAi).finish().empty());
  EXPECT_TRUE(ToolCallParser(Provider::Anthropic).finish().empty());
}

}  // namespace
}  // namespace kelvo::tool
