/*
 * Turns a trace event into an ordered JSON record and names its kind. The envelope is built first,
 * then a visit over the variant picks the payload overload for the alternative held, and its
 * object is nested under "event". Keys come out in the order they are assigned, so the sequence of
 * assignments is the output format. Nothing here keeps state between calls.
 */
#include "core/event.hpp"

#include <array>

#include "core/json.hpp"

namespace kelvo {

namespace {

using Ordered = json::OrderedValue;

// Indexed by the variant's position, so the order must match EventKind: AgentTurn is alternative 3
// and gives "agent_turn". The payload overloads repeat these strings, so a rename has to be made
// in both places.
constexpr std::array<std::string_view, 7> kKindNames = {
    "strategy_resolved", "tool_invoked",      "tool_call_streamed", "agent_turn",
    "workflow_step",     "harness_iteration", "backpressure"};

// Absent becomes JSON null, while a present but empty string stays a string.
Ordered optional_string(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered payload(const events::StrategyResolved& e) {
  Ordered out = Ordered::object();
  out["kind"] = "strategy_resolved";
  out["strategy"] = e.strategy;
  out["agent_id"] = optional_string(e.agent_id);
  out["elapsed_ms"] = e.elapsed_ms;
  out["tokens_used"] = e.tokens_used;
  return out;
}

Ordered payload(const events::ToolInvoked& e) {
  Ordered out = Ordered::object();
  out["kind"] = "tool_invoked";
  out["tool_id"] = e.tool_id;
  out["args_hash"] = e.args_hash;
  out["elapsed_ms"] = e.elapsed_ms;
  out["ok"] = e.ok;
  return out;
}

Ordered payload(const events::ToolCallStreamed& e) {
  Ordered out = Ordered::object();
  out["kind"] = "tool_call_streamed";
  out["agent_id"] = e.agent_id;
  out["tool_name"] = e.tool_name;
  out["arguments_hash"] = e.arguments_hash;
  out["iteration"] = e.iteration;
  return out;
}

Ordered payload(const events::AgentTurn& e) {
  Ordered out = Ordered::object();
  out["kind"] = "agent_turn";
  out["agent_id"] = e.agent_id;
  out["input_tokens"] = e.input_tokens;
  out["output_tokens"] = e.output_tokens;
  out["reasoning_tokens"] = e.reasoning_tokens;
  out["cached_tokens"] = e.cached_tokens;
  // Both arms are wrapped in Ordered because the conditional needs one common type.
  out["finish_reason"] = e.finish_reason ? Ordered(std::string(finish_reason_name(*e.finish_reason))) : Ordered(nullptr);
  out["elapsed_ms"] = e.elapsed_ms;
  return out;
}

Ordered payload(const events::WorkflowStep& e) {
  Ordered out = Ordered::object();
  out["kind"] = "workflow_step";
  out["workflow_id"] = e.workflow_id;
  out["step_id"] = e.step_id;
  out["step_kind"] = e.step_kind;
  out["elapsed_ms"] = e.elapsed_ms;
  out["ok"] = e.ok;
  return out;
}

Ordered payload(const events::HarnessIteration& e) {
  Ordered out = Ordered::object();
  out["kind"] = "harness_iteration";
  out["harness_id"] = e.harness_id;
  out["iteration"] = e.iteration;
  out["outcome"] = e.outcome;
  out["budget_remaining_tokens"] = e.budget_remaining_tokens;
  return out;
}

Ordered payload(const events::Backpressure& e) {
  Ordered out = Ordered::object();
  out["kind"] = "backpressure";
  out["actor_path"] = e.actor_path;
  out["queued"] = e.queued;
  out["dropped"] = e.dropped;
  return out;
}

}  // namespace

// The view points at a string literal, so it stays valid after the event is gone.
std::string_view event_kind_name(const EventKind& kind) noexcept {
  return kKindNames[kind.index()];
}

json::OrderedValue to_json(const Event& event) {
  Ordered out = Ordered::object();
  out["timestamp_ms"] = event.timestamp_ms;
  out["correlation_id"] = optional_string(event.correlation_id);
  // Tests presence, not content: an empty but present id is still written.
  if (event.run_id) out["run_id"] = *event.run_id;
  if (event.parent_run_id) out["parent_run_id"] = *event.parent_run_id;
  if (!event.tags.empty()) out["tags"] = event.tags;
  // An alternative without a payload overload declared above this point fails to compile.
  out["event"] = std::visit([](const auto& e) { return payload(e); }, event.kind);
  return out;
}

std::string to_json_text(const Event& event) { return json::dump(to_json(event)); }

}  // namespace kelvo
