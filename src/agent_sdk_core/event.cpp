/*
 * Translates backend messages into the events of a run and the JSON form of those events. Each
 * message is taken apart once: system and assistant content goes only to the run's event sender,
 * while a result also feeds the usage meter and the event bus. A result is the only message handed
 * back to the caller, which is how the caller can tell that the run has its summary.
 */
#include "agent_sdk_core/event.hpp"

#include <cmath>
#include <limits>

namespace kelvo::agent_sdk {

std::string_view finish_reason_name(AgentSdkFinishReason r) noexcept {
  switch (r) {
    case AgentSdkFinishReason::Completed: return "completed";
    case AgentSdkFinishReason::MaxTurns: return "max_turns";
    case AgentSdkFinishReason::BudgetExhausted: return "budget_exhausted";
    case AgentSdkFinishReason::Interrupted: return "interrupted";
    case AgentSdkFinishReason::Error: return "error";
  }
  // Reached only for a value outside the enumeration.
  return "error";
}

namespace {

// An absent value leaves its key out instead of writing null.
void put_opt(json::Value& out, const char* key, const std::optional<std::string>& v) {
  if (v) out[key] = *v;
}

// Writes into an object owned by the caller; "kind" tells a reader which other keys to expect.
struct ToJson {
  json::Value& out;
  void operator()(const events::RunStarted& e) const {
    out["kind"] = "run_started";
    out["run_id"] = e.run_id;
    put_opt(out, "model", e.model);
    put_opt(out, "session_id", e.session_id);
  }
  void operator()(const events::SystemInit& e) const {
    out["kind"] = "system_init";
    put_opt(out, "session_id", e.session_id);
    out["tools"] = e.tools;
    out["mcp_servers"] = e.mcp_servers;
  }
  void operator()(const events::AssistantTextDelta& e) const {
    out["kind"] = "assistant_text_delta";
    out["text"] = e.text;
  }
  void operator()(const events::ThinkingDelta& e) const {
    out["kind"] = "thinking_delta";
    out["text"] = e.text;
  }
  void operator()(const events::ToolUse& e) const {
    out["kind"] = "tool_use";
    out["tool_use_id"] = e.tool_use_id;
    out["name"] = e.name;
    out["input"] = e.input;
  }
  void operator()(const events::ToolResult& e) const {
    out["kind"] = "tool_result";
    out["tool_use_id"] = e.tool_use_id;
    out["is_error"] = e.is_error;
  }
  void operator()(const events::Usage& e) const {
    out["kind"] = "usage";
    out["input_tokens"] = e.input_tokens;
    out["output_tokens"] = e.output_tokens;
    // JSON has no NaN or infinity, so such a cost becomes null, while an unknown cost has no key
    // at all.
    if (e.cost_usd) out["cost_usd"] = std::isfinite(*e.cost_usd) ? json::Value(*e.cost_usd) : json::Value(nullptr);
  }
  void operator()(const events::RunFinished& e) const {
    out["kind"] = "run_finished";
    out["reason"] = finish_reason_name(e.reason);
    put_opt(out, "session_id", e.session_id);
    put_opt(out, "result_text", e.result_text);
  }
  void operator()(const events::Note& e) const {
    out["kind"] = "note";
    out["message"] = e.message;
  }
};

void send(EventSender& events, auto kind) { events.send(AgentSdkEvent{std::move(kind)}); }

}  // namespace

// The value must already be an object before the visitor fills it through its reference.
json::Value AgentSdkEvent::to_json() const {
  json::Value out = json::Value::object();
  std::visit(ToJson{out}, kind);
  return out;
}

// Fractions of a micro-dollar are cut off: 0.5 gives 500000, and 0.0000015 gives 1. NaN, zero and
// negative amounts give 0.
std::uint64_t micro_usd(double usd) noexcept {
  const double micros = usd * 1000000.0;
  if (std::isnan(micros) || micros <= 0) return 0;
  // The literal is 2^64, the first double too large for the result type. Converting it or anything
  // above would be undefined, so those values, infinity included, stop at the maximum.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

// Takes the message by value so that its strings and JSON can be moved into the events. The label
// identifies the run on the bus.
std::optional<ResultSummary> publish_message_events(AgentSdkMessage message, const std::string& label,
                                                    EventSender& events, const EventBus& bus,
                                                    agent::UsageMeter& usage) {
  if (auto* sys = std::get_if<SystemMessage>(&message)) {
    send(events, events::SystemInit{std::move(sys->session_id), std::move(sys->tools), std::move(sys->mcp_servers)});
    return std::nullopt;
  }
  if (auto* assistant = std::get_if<AssistantMessage>(&message)) {
    // Events follow the order of the blocks, and a message without blocks sends nothing.
    for (ContentBlock& block : assistant->blocks) {
      if (auto* t = std::get_if<TextBlock>(&block)) {
        send(events, events::AssistantTextDelta{std::move(t->text)});
      } else if (auto* th = std::get_if<ThinkingBlock>(&block)) {
        send(events, events::ThinkingDelta{std::move(th->text)});
      } else if (auto* use = std::get_if<ToolUseBlock>(&block)) {
        send(events, events::ToolUse{std::move(use->id), std::move(use->name), std::move(use->input)});
      } else {
        auto& result = std::get<ToolResultBlock>(block);
        // Only the id and the error flag are passed on, not the tool's output.
        send(events, events::ToolResult{std::move(result.tool_use_id), result.is_error});
      }
    }
    return std::nullopt;
  }
  auto* result = std::get_if<ResultSummary>(&message);
  if (result == nullptr) return std::nullopt;  // Unknown: nothing at all

  const UsageSummary& u = result->usage;
  // The sample has no key, so it raises the meter's totals and none of its breakdowns. With 1200
  // input tokens, 300 output tokens and a cost of 0.5, it adds 1500 tokens and 500000
  // micro-dollars. An unknown cost adds 0, but the tokens still count.
  agent::UsageRecord sample;
  sample.tokens = static_cast<std::uint32_t>(u.input_tokens + u.output_tokens);
  sample.cost_micro_usd = result->cost_usd ? micro_usd(*result->cost_usd) : 0;
  usage.record(sample);

  send(events, events::Usage{u.input_tokens, u.output_tokens, result->cost_usd});

  kelvo::events::AgentTurn turn;
  turn.agent_id = label;
  turn.input_tokens = static_cast<std::uint32_t>(u.input_tokens);
  turn.output_tokens = static_cast<std::uint32_t>(u.output_tokens);
  turn.reasoning_tokens = 0;
  // Cache reads are reported here only; the metered sum leaves them out.
  turn.cached_tokens = static_cast<std::uint32_t>(u.cache_read_input_tokens);
  turn.elapsed_ms = result->duration_ms.value_or(0);
  bus.emit(std::move(turn));
  bus.emit(kelvo::events::HarnessIteration{label, result->num_turns, result->subtype, 0});

  // Sent after the usage event, so a listener has the figures before the run is declared finished.
  // The session id and text are copied, not moved, because the summary is still to be returned.
  send(events, events::RunFinished{result->is_error ? AgentSdkFinishReason::Error : AgentSdkFinishReason::Completed,
                                   result->session_id, result->result});
  return std::move(*result);
}

}  // namespace kelvo::agent_sdk
