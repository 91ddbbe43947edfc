/*
 * Reads backend messages from JSON into the message variant and writes a result summary back out.
 * read_message picks a field table by "type" and passes nested values down: assistant blocks go
 * through read_blocks to read_block, and a result's usage goes to read_usage. An error at a lower
 * level travels up through each of them and becomes the result of the whole read. The tables are
 * function-local statics, built on first use and then shared by later calls.
 */
#include "agent_sdk_core/message.hpp"

#include <cmath>

namespace kelvo::agent_sdk {

namespace {

using record::Fields;
using record::Node;
template <class T>
using R = record::Result<T>;

// Picks the block type by "kind"; {"kind": "text"} alone gives a TextBlock with empty text. Unlike
// read_message, this table registers no fallback, so an unfamiliar kind is not turned into a
// placeholder block.
R<ContentBlock> read_block(const Node& n) {
  static const auto tagged =
      record::Tagged<ContentBlock>("ContentBlock", "kind")
          .variant("text", Fields<TextBlock>("struct variant ContentBlock::Text").defaulted("text", &TextBlock::text))
          .variant("thinking",
                   Fields<ThinkingBlock>("struct variant ContentBlock::Thinking").defaulted("text", &ThinkingBlock::text))
          .variant("tool_use", Fields<ToolUseBlock>("struct variant ContentBlock::ToolUse")
                                   .defaulted("id", &ToolUseBlock::id)
                                   .defaulted("name", &ToolUseBlock::name)
                                   .defaulted("input", &ToolUseBlock::input))
          .variant("tool_result", Fields<ToolResultBlock>("struct variant ContentBlock::ToolResult")
                                      .defaulted("tool_use_id", &ToolResultBlock::tool_use_id)
                                      .defaulted("content", &ToolResultBlock::content)
                                      .defaulted("is_error", &ToolResultBlock::is_error))
          .accept_index();
  return tagged.read(n);
}

R<std::vector<ContentBlock>> read_blocks(const Node& n) {
  if (!n->is_array()) return n.invalid_type("a sequence");
  std::vector<ContentBlock> out;
  for (const auto& item : *n) {
    // The first bad block ends the loop and the blocks already read are dropped, so a caller gets
    // the full list in its original order or an error. An empty array gives an empty list.
    auto b = read_block(n.at(item));
    if (!b) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

// Each count defaults on its own: {"input_tokens": 5} gives 5 and three zeros.
R<UsageSummary> read_usage(const Node& n) {
  static const auto f = Fields<UsageSummary>("struct UsageSummary")
                            .defaulted("input_tokens", &UsageSummary::input_tokens)
                            .defaulted("output_tokens", &UsageSummary::output_tokens)
                            .defaulted("cache_creation_input_tokens", &UsageSummary::cache_creation_input_tokens)
                            .defaulted("cache_read_input_tokens", &UsageSummary::cache_read_input_tokens);
  return f.read(n);
}

}  // namespace

record::Result<AgentSdkMessage> read_message(const Node& node) {
  // The fallback ignores the node it is given, so a message with an unfamiliar type becomes
  // UnknownMessage whatever else it holds, and a backend can add message types without breaking
  // the read. The blocks and usage fields name their readers explicitly.
  static const auto tagged =
      record::Tagged<AgentSdkMessage>("AgentSdkMessage", "type")
          .variant("system", Fields<SystemMessage>("struct variant AgentSdkMessage::System")
                                 .optional("subtype", &SystemMessage::subtype)
                                 .optional("session_id", &SystemMessage::session_id)
                                 .optional("model", &SystemMessage::model)
                                 .defaulted("tools", &SystemMessage::tools)
                                 .defaulted("mcp_servers", &SystemMessage::mcp_servers))
          .variant("assistant", Fields<AssistantMessage>("struct variant AgentSdkMessage::Assistant")
                                    .defaulted("blocks", &AssistantMessage::blocks, &read_blocks))
          .variant("result", Fields<ResultSummary>("struct ResultSummary")
                                 .defaulted("subtype", &ResultSummary::subtype)
                                 .optional("result", &ResultSummary::result)
                                 .optional("session_id", &ResultSummary::session_id)
                                 .defaulted("num_turns", &ResultSummary::num_turns)
                                 .optional("duration_ms", &ResultSummary::duration_ms)
                                 .optional("cost_usd", &ResultSummary::cost_usd)
                                 .defaulted("usage", &ResultSummary::usage, &read_usage)
                                 .defaulted("is_error", &ResultSummary::is_error))
          .fallback([](const Node&, std::size_t) -> R<AgentSdkMessage> { return AgentSdkMessage(UnknownMessage{}); });
  return tagged.read(node);
}

json::Value ResultSummary::to_json() const {
  json::Value out = json::Value::object();
  out["subtype"] = subtype;
  if (result) out["result"] = *result;
  if (session_id) out["session_id"] = *session_id;
  out["num_turns"] = num_turns;
  if (duration_ms) out["duration_ms"] = *duration_ms;
  // JSON has no notation for NaN or infinity, hence the null. A reader can tell the cases apart:
  // no key means no cost was reported, null means one was reported that is not finite, and 0.25 is
  // written as the number.
  if (cost_usd) out["cost_usd"] = std::isfinite(*cost_usd) ? json::Value(*cost_usd) : json::Value(nullptr);
  out["usage"] = json::Value{{"input_tokens", usage.input_tokens},
                             {"output_tokens", usage.output_tokens},
                             {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
                             {"cache_read_input_tokens", usage.cache_read_input_tokens}};
  out["is_error"] = is_error;
  return out;
}

}  // namespace kelvo::agent_sdk
