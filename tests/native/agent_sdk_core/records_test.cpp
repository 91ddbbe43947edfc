// MCP server configurations and backend messages: what reads, what each malformed input
// reports, and the JSON written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_sdk_core/mcp.hpp"
#include "agent_sdk_core/message.hpp"

namespace kelvo::agent_sdk {
namespace {

// One row for both outcomes: `ok` decides whether `expected` is compared with the JSON written
// back or with the error text.
struct Case {
  const char* json;
  const char* expected;  // the written form, or the error text
  bool ok;
};

TEST(McpServers, ReadAndWriteBack) {
  // A transport can be given by name or by index, so 3 reads as `in_process` and 4 is out of
  // range. In the array form the first element is the tag and the rest are the fields in order.
  // Keys that belong to another transport are dropped, and names are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"transport": "stdio", "command": "srv"})", R"({"args":[],"command":"srv","env":{},"transport":"stdio"})", true},
      {R"({"transport": "http", "url": "https://x", "command": "ignored"})",
       R"({"headers":{},"transport":"http","url":"https://x"})", true},
      {R"({"transport": "sse", "url": "u", "headers": {"b": "2", "a": "1"}})",
       R"({"headers":{"a":"1","b":"2"},"transport":"sse","url":"u"})", true},
      {R"({"transport": 3, "name": "mine"})", R"({"name":"mine","transport":"in_process"})", true},
      {R"(["stdio", "c", ["-v"]])", R"({"args":["-v"],"command":"c","env":{},"transport":"stdio"})", true},
      {R"({"transport": "SSE", "url": "u"})", "unknown variant `SSE`, expected one of `stdio`, `sse`, `http`, `in_process`",
       false},
      {R"({"command": "c"})", "missing field `transport`", false},
      {R"({"transport": "in_process"})", "missing field `name`", false},
      {R"({"transport": "stdio", "command": "c", "args": null})", "invalid type: unit value, expected a sequence", false},
      {R"({"transport": "stdio", "command": null})", "invalid type: unit value, expected a string", false},
      {R"({"transport": 4, "name": "n"})", "invalid value: integer `4`, expected variant index 0 <= i < 4", false},
      {R"("stdio")", "invalid type: string \"stdio\", expected internally tagged enum McpServerConfig", false},
      {R"(["sse"])", "invalid length 0, expected struct variant McpServerConfig::Sse with 2 elements", false},
  };
  for (const auto& c : cases) {
    auto r = record::read<McpServerConfig>(json::parse(c.json).value());
    // This has to be an ASSERT: the next line dereferences `r` or asks for its error according to
    // `c.ok`, so the two must agree first.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.json;
    EXPECT_EQ(c.ok ? json::dump(mcp_server_to_json(*r)) : r.error().to_string(), c.expected) << c.json;
  }
  // The second `transport` with its `url` would make a complete `sse` config, yet the repeated key
  // is reported and neither value wins.
  auto doc = json::parse_document(R"({"transport": "stdio", "transport": "sse", "url": "u"})").value();
  EXPECT_EQ(record::read<McpServerConfig>(doc).error().message, "duplicate field `transport`");
}

TEST(Messages, WhatReads) {
  auto result = read_message(json::parse(R"({"type": "result"})").value()).value();
  const auto& r = std::get<ResultSummary>(result);
  EXPECT_EQ(r.subtype, "");
  // The optional fields stay unset, while the plain ones below fall back to an empty string, zero
  // or false.
  EXPECT_FALSE(r.result || r.session_id || r.duration_ms || r.cost_usd);
  EXPECT_EQ(r.num_turns, 0u);
  EXPECT_FALSE(r.is_error);
  // Unset optionals leave no key in the output, but zeros, the empty subtype and the nested usage
  // record are written out.
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"is_error":false,"num_turns":0,"subtype":"","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})");

  // Any other type string is Unknown, whatever the rest holds.
  for (const char* text : {R"({"type": "user", "blocks": 5, "tools": {}})", R"(["stream_event", 1, 2])"})
    EXPECT_TRUE(std::holds_alternative<UnknownMessage>(read_message(json::parse(text).value()).value())) << text;

  // Four ways to give a block: by kind name with an unrelated key, by index (2 is `tool_use`), by
  // name with nested JSON, and as an array whose first element is the kind.
  auto assistant = read_message(json::parse(R"({"type": "assistant", "blocks": [
      {"kind": "text", "content": "not the text"},
      {"kind": 2, "id": "t1", "name": "Read", "input": {"path": "a"}},
      {"kind": "tool_result", "tool_use_id": "t1", "content": [{"a": 1}, {"b": 2}], "is_error": true},
      ["thinking", "hmm"]]})").value()).value();
  const auto& blocks = std::get<AssistantMessage>(assistant).blocks;
  ASSERT_EQ(blocks.size(), 4u);
  // `content` is not a field of a text block, so it is ignored and the absent `text` reads as
  // empty, not as an error.
  EXPECT_EQ(std::get<TextBlock>(blocks[0]).text, "");
  EXPECT_EQ(std::get<ToolUseBlock>(blocks[1]).input, json::parse(R"({"path": "a"})").value());
  EXPECT_EQ(std::get<ToolResultBlock>(blocks[2]).content, json::parse(R"([{"a": 1}, {"b": 2}])").value());
  EXPECT_EQ(std::get<ThinkingBlock>(blocks[3]).text, "hmm");

  // An integer is accepted for the floating-point cost, and 4294967295 is the largest turn count
  // that fits in 32 bits. One more is refused in ReadingErrors.
  auto cost = read_message(json::parse(R"({"type": "result", "cost_usd": 2, "num_turns": 4294967295})").value()).value();
  EXPECT_EQ(std::get<ResultSummary>(cost).cost_usd, std::optional<double>(2.0));
}

TEST(Messages, ReadingErrors) {
  // A bad block fails the whole message, even after a good one. Null is refused for plain strings
  // and lists, so leaving a key out and setting it to null are different things here.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"subtype": "init"})", "missing field `type`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("result")", "invalid type: string \"result\", expected internally tagged enum AgentSdkMessage"},
      {R"({"type": "assistant", "blocks": [{"kind": "text", "text": "a"}, {"kind": "image"}]})",
       "unknown variant `image`, expected one of `text`, `thinking`, `tool_use`, `tool_result`"},
      {R"({"type": "assistant", "blocks": [{"text": "a"}]})", "missing field `kind`"},
      {R"({"type": "assistant", "blocks": [{"kind": 4}]})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type": "system", "mcp_servers": [{"name": "x"}]})", "invalid type: map, expected a string"},
      {R"({"type": "system", "tools": null})", "invalid type: unit value, expected a sequence"},
      {R"({"type": "result", "num_turns": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type": "result", "subtype": null})", "invalid type: unit value, expected a string"},
      {R"({"type": "result", "is_error": 0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"type": "result", "usage": "x"})", "invalid type: string \"x\", expected struct UsageSummary"},
      {R"({"type": "assistant", "blocks": [{"kind": "text", "text": 1}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_message(json::parse(text).value());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), error) << text;
  }
  // Optional fields of a system message take null as unset.
  auto sys = read_message(json::parse(R"({"type": "system", "session_id": null, "model": null})").value()).value();
  // A null `session_id` leaves the field unset, whereas `"tools": null` in the same message type
  // is an error above.
  EXPECT_FALSE(std::get<SystemMessage>(sys).session_id);
}

TEST(ResultSummaries, CostThatIsNotFiniteIsNull) {
  ResultSummary r;
  // JSON has no number for infinity. The cost is set, so its key stays with a null value, unlike
  // an unset cost, whose key is left out.
  r.cost_usd = std::numeric_limits<double>::infinity();
  r.result = "done";
  r.session_id = "s";
  r.duration_ms = 7;
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"cost_usd":null,"duration_ms":7,"is_error":false,"num_turns":0,"result":"done","session_id":"s","subtype":"","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})");
}

}  // namespace
}  // namespace kelvo::agent_sdk
