#pragma once
// Everything observable in an agent-SDK harness, published on its one broadcast channel:
// runs and session pumps publish, any number of streams receive. publish_message_events is
// the one rule that turns a backend message into events, a usage record and trace events.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/usage_meter.hpp"
#include "agent_sdk_core/message.hpp"
#include "core/event_bus.hpp"
#include "core/json.hpp"
#include "runtime/broadcast.hpp"

namespace kelvo::agent_sdk {

enum class AgentSdkFinishReason : std::uint8_t { Completed, MaxTurns, BudgetExhausted, Interrupted, Error };
// "completed", "max_turns", "budget_exhausted", "interrupted", "error".
std::string_view finish_reason_name(AgentSdkFinishReason r) noexcept;

namespace events {
struct RunStarted {
  std::string run_id;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
};
struct SystemInit {
  std::optional<std::string> session_id;
  std::vector<std::string> tools;
  std::vector<std::string> mcp_servers;
};
struct AssistantTextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ToolUse {
  std::string tool_use_id;
  std::string name;
  json::Value input;
};
struct ToolResult {
  std::string tool_use_id;
  bool is_error = false;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
};
struct RunFinished {
  AgentSdkFinishReason reason = AgentSdkFinishReason::Completed;
  std::optional<std::string> session_id;
  std::optional<std::string> result_text;
};
struct Note {
  std::string message;
};
}  // namespace events

struct AgentSdkEvent {
  std::variant<events::RunStarted, events::SystemInit, events::AssistantTextDelta, events::ThinkingDelta,
               events::ToolUse, events::ToolResult, events::Usage, events::RunFinished, events::Note>
      kind;

  // "kind" and the variant's fields; absent optional fields are left out (no null), lists are
  // always written, a cost that is not finite is written as null.
  json::Value to_json() const;
};

using EventSender = runtime::broadcast::Sender<AgentSdkEvent>;

// Publishes the message's events; for a result message also records its usage on `usage`
// and emits agent_turn and harness_iteration on `bus` (both labelled `label`), and returns a
// copy of its summary. Never fails and never waits.
std::optional<ResultSummary> publish_message_events(AgentSdkMessage message, const std::string& label,
                                                    EventSender& events, const EventBus& bus,
                                                    agent::UsageMeter& usage);

// Micro-dollars of a cost in US dollars: the fraction dropped, a negative or NaN product 0,
// one beyond the range the largest value.
std::uint64_t micro_usd(double usd) noexcept;

}  // namespace kelvo::agent_sdk
