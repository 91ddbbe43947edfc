#pragma once
// Trace events: one envelope per observable step of a run, with one of seven payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/usage.hpp"

namespace kelvo {

// The payloads, in ordinal order. Fields are in their encoding order.
namespace events {

struct StrategyResolved {
  std::string strategy;
  std::optional<std::string> agent_id;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t tokens_used = 0;
  friend bool operator==(const StrategyResolved&, const StrategyResolved&) = default;
};

struct ToolInvoked {
  std::string tool_id;
  std::uint64_t args_hash = 0;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
  friend bool operator==(const ToolInvoked&, const ToolInvoked&) = default;
};

struct ToolCallStreamed {
  std::string agent_id;
  std::string tool_name;
  std::uint64_t arguments_hash = 0;
  std::uint32_t iteration = 0;
  friend bool operator==(const ToolCallStreamed&, const ToolCallStreamed&) = default;
};

struct AgentTurn {
  std::string agent_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::optional<FinishReason> finish_reason;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const AgentTurn&, const AgentTurn&) = default;
};

struct WorkflowStep {
  std::string workflow_id;
  std::string step_id;
  std::string step_kind;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
  friend bool operator==(const WorkflowStep&, const WorkflowStep&) = default;
};

struct HarnessIteration {
  std::string harness_id;
  // 64-bit here, unlike the 32-bit iteration of ToolCallStreamed.
  std::uint64_t iteration = 0;
  std::string outcome;
  std::uint32_t budget_remaining_tokens = 0;
  friend bool operator==(const HarnessIteration&, const HarnessIteration&) = default;
};

struct Backpressure {
  std::string actor_path;
  std::uint32_t queued = 0;
  std::uint32_t dropped = 0;
  friend bool operator==(const Backpressure&, const Backpressure&) = default;
};

}  // namespace events

using EventKind = std::variant<events::StrategyResolved, events::ToolInvoked, events::ToolCallStreamed,
                               events::AgentTurn, events::WorkflowStep, events::HarnessIteration,
                               events::Backpressure>;

// The kind's JSON name: "strategy_resolved", "tool_invoked", "tool_call_streamed",
// "agent_turn", "workflow_step", "harness_iteration", "backpressure".
std::string_view event_kind_name(const EventKind& kind) noexcept;

struct Event {
  // Milliseconds since the Unix epoch, UTC wall clock, read when the event was built.
  std::int64_t timestamp_ms = 0;
  // Never set by the system itself; the format still carries it.
  std::optional<std::string> correlation_id;
  std::optional<std::string> run_id;
  std::optional<std::string> parent_run_id;
  std::vector<std::string> tags;
  EventKind kind;

  friend bool operator==(const Event&, const Event&) = default;
};

// The event as a record, keys in this order: "timestamp_ms", "correlation_id" (null when
// absent, always written), "run_id" and "parent_run_id" (left out when absent), "tags" (left
// out when empty), "event" ({"kind": name, then the payload's fields in their order}; an
// absent agent_id or finish_reason is null).
json::OrderedValue to_json(const Event& event);
// to_json() written as compact text.
std::string to_json_text(const Event& event);

}  // namespace kelvo
