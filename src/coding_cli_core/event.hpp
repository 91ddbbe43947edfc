#pragma once
// Harness events of coding-CLI runs, the record of one headless run, and their JSON forms
// (which are also the dicts Python sees: the objects are sorted maps, so "kind" does not
// necessarily come first).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coding_cli_core/vendor_kind.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace kelvo::coding_cli {

// An instant in UTC, to the nanosecond.
using Timestamp = std::chrono::system_clock::time_point;
inline Timestamp utc_now() { return std::chrono::system_clock::now(); }
// RFC 3339 in UTC with the fewest of 0, 3, 6 or 9 fraction digits that hold it exactly.
inline std::string timestamp_text(Timestamp at, time::UtcSuffix suffix = time::UtcSuffix::Z) {
  return time::rfc3339(at, suffix);
}

enum class CliFinishReason : std::uint8_t { Completed, BudgetExhausted, Cancelled, ProcessError, StreamError };
std::string_view finish_reason_name(CliFinishReason reason);

struct CliToolInfo {
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const CliToolInfo&, const CliToolInfo&) = default;
};

struct McpServerStatus {
  std::string name;
  std::optional<std::string> status;
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

namespace events {
struct RunStarted {
  std::string run_id;
  VendorKind vendor;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
};
struct SystemInit {
  std::vector<CliToolInfo> tools;
  std::vector<McpServerStatus> mcp_servers;
  std::vector<std::string> plugins;
};
struct AssistantTextDelta {
  std::string text;
};
struct ToolCallStarted {
  std::string tool_call_id;
  std::string name;
  json::Value input;
};
struct ToolCallFinished {
  std::string tool_call_id;
  std::optional<json::Value> output;
  std::optional<std::string> error;
};
struct ApiRetry {
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string reason;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
};
struct RunFinished {
  CliFinishReason reason = CliFinishReason::Completed;
  std::optional<std::string> result_text;
};
struct RawVendorEvent {
  VendorKind vendor;
  json::Value payload;
};
struct Note {
  std::string message;
  std::map<std::string, json::Value> fields;
};
}  // namespace events

using CliEvent = std::variant<events::RunStarted, events::SystemInit, events::AssistantTextDelta,
                              events::ToolCallStarted, events::ToolCallFinished, events::ApiRetry, events::Usage,
                              events::RunFinished, events::RawVendorEvent, events::Note>;

// "run_started", "system_init", ... "note".
std::string_view event_kind(const CliEvent& event);
json::Value event_to_json(const CliEvent& event);

struct CliUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
};

struct ToolCallRecord {
  std::string tool_call_id;
  std::string name;
  json::Value input;
  std::optional<json::Value> output;
  std::optional<std::string> error;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
};

// One headless run and its result: what the run returns and what the session store keeps.
struct SessionRecord {
  std::string run_id;
  VendorKind vendor;
  std::string final_text;
  std::optional<json::Value> structured_output;  // no operation sets it
  std::vector<ToolCallRecord> tool_calls;
  CliUsage usage;
  CliFinishReason finish_reason = CliFinishReason::Completed;
  std::optional<std::int32_t> exit_code;
  Timestamp started_at;
  std::optional<Timestamp> ended_at;

  // A record made now: empty text, no calls, zero usage, Completed, no exit code, no end.
  static SessionRecord make(std::string run_id, VendorKind vendor);
};

json::Value record_to_json(const SessionRecord& record);

}  // namespace kelvo::coding_cli
