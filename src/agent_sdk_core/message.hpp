#pragma once
// What an agent-SDK backend hands the harness while it works on a prompt: a system message
// describing the session, assistant messages of content blocks, and a final result message.
// Messages are read from JSON tagged by "type" (any other type string is Unknown) and never
// written back; every field has a default, so only the tags are required.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::agent_sdk {

struct TextBlock {
  std::string text;
};
struct ThinkingBlock {
  std::string text;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;
};
struct ToolResultBlock {
  std::string tool_use_id;
  json::Value content;
  bool is_error = false;
};
using ContentBlock = std::variant<TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock>;

struct UsageSummary {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
};

struct ResultSummary {
  std::string subtype;
  std::optional<std::string> result;
  std::optional<std::string> session_id;
  std::uint32_t num_turns = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> cost_usd;
  UsageSummary usage;
  bool is_error = false;

  // "subtype", "result" (when set), "session_id" (when set), "num_turns", "duration_ms" (when
  // set), "cost_usd" (when set; null when not finite), "usage" {four counts}, "is_error".
  json::Value to_json() const;
};

struct SystemMessage {
  std::optional<std::string> subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::vector<std::string> mcp_servers;
};
struct AssistantMessage {
  std::vector<ContentBlock> blocks;
};
// A message of a type the harness does not know: it carries nothing.
struct UnknownMessage {};

using AgentSdkMessage = std::variant<SystemMessage, AssistantMessage, ResultSummary, UnknownMessage>;

// An object (or an array with the tag first). Any error inside fails the whole message.
record::Result<AgentSdkMessage> read_message(const record::Node& node);
inline record::Result<AgentSdkMessage> read_message(const json::Value& v) { return read_message(record::Node(v)); }

}  // namespace kelvo::agent_sdk
