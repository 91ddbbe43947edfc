/*
 * Turns run events and session records into JSON objects. event_to_json writes the kind, found
 * through the variant's index, and then has Writer add the fields of the alternative held;
 * record_to_json builds its object directly. Both use the same helpers for costs, times and
 * optional strings. Absent values mostly become null under a key that is still present, but a few
 * optional keys are left out instead, so readers must allow for both.
 */
#include "coding_cli_core/event.hpp"

#include <cmath>

namespace kelvo::coding_cli {
namespace {

json::Value opt_string(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Costs that are not finite numbers have no JSON form: they are written as null.
json::Value cost(const std::optional<double>& c) {
  // NaN and infinity are written like an absent cost, while 0.0 stays a number, so a run that cost
  // nothing differs from one of unknown cost.
  if (!c || !std::isfinite(*c)) return nullptr;
  return *c;
}

json::Value tool_info(const CliToolInfo& t) {
  json::Value o{{"name", t.name}};
  // Left out when absent, not written as null.
  if (t.description) o["description"] = *t.description;
  return o;
}

json::Value server_status(const McpServerStatus& s) {
  json::Value o{{"name", s.name}};
  if (s.status) o["status"] = *s.status;
  return o;
}

// Visitor with one overload for each alternative of CliEvent and no catch-all, so a new
// alternative does not compile until it has its own. It writes through the reference into the
// caller's object, which must outlive it.
struct Writer {
  json::Value& o;
  void operator()(const events::RunStarted& e) const {
    o["run_id"] = e.run_id;
    o["vendor"] = vendor_to_json(e.vendor);
    o["model"] = opt_string(e.model);
    o["session_id"] = opt_string(e.session_id);
  }
  void operator()(const events::SystemInit& e) const {
    // Both arrays are written even when empty, so a reader finds [] and not a missing key.
    json::Value tools = json::Value::array();
    for (const auto& t : e.tools) tools.push_back(tool_info(t));
    json::Value servers = json::Value::array();
    for (const auto& s : e.mcp_servers) servers.push_back(server_status(s));
    o["tools"] = std::move(tools);
    o["mcp_servers"] = std::move(servers);
    o["plugins"] = e.plugins;
  }
  void operator()(const events::AssistantTextDelta& e) const { o["text"] = e.text; }
  void operator()(const events::ToolCallStarted& e) const {
    o["tool_call_id"] = e.tool_call_id;
    o["name"] = e.name;
    o["input"] = e.input;
  }
  void operator()(const events::ToolCallFinished& e) const {
    o["tool_call_id"] = e.tool_call_id;
    // An absent output and an output that is itself JSON null look the same here.
    o["output"] = e.output ? *e.output : json::Value(nullptr);
    o["error"] = opt_string(e.error);
  }
  void operator()(const events::ApiRetry& e) const {
    o["attempt"] = e.attempt;
    o["delay_ms"] = e.delay_ms;
    o["reason"] = e.reason;
  }
  void operator()(const events::Usage& e) const {
    o["input_tokens"] = e.input_tokens;
    o["output_tokens"] = e.output_tokens;
    o["cost_usd"] = cost(e.cost_usd);
  }
  void operator()(const events::RunFinished& e) const {
    o["reason"] = finish_reason_name(e.reason);
    o["result_text"] = opt_string(e.result_text);
  }
  void operator()(const events::RawVendorEvent& e) const {
    o["vendor"] = vendor_to_json(e.vendor);
    o["payload"] = e.payload;
  }
  void operator()(const events::Note& e) const {
    o["message"] = e.message;
    // The key appears only when there are fields. They go into an object of their own, so a field
    // named "message" or "kind" cannot overwrite the event's own key.
    if (!e.fields.empty()) {
      json::Value fields = json::Value::object();
      for (const auto& [k, v] : e.fields) fields[k] = v;
      o["fields"] = std::move(fields);
    }
  }
};

json::Value timestamp(Timestamp at) { return timestamp_text(at); }
json::Value opt_timestamp(const std::optional<Timestamp>& at) {
  return at ? timestamp(*at) : json::Value(nullptr);
}

}  // namespace

std::string_view finish_reason_name(CliFinishReason reason) {
  switch (reason) {
    case CliFinishReason::Completed: return "completed";
    case CliFinishReason::BudgetExhausted: return "budget_exhausted";
    case CliFinishReason::Cancelled: return "cancelled";
    case CliFinishReason::ProcessError: return "process_error";
    case CliFinishReason::StreamError: return "stream_error";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "completed";
}

std::string_view event_kind(const CliEvent& event) {
  // Indexed by the variant's position, so the order must match CliEvent's alternatives: index 0 is
  // "run_started", index 7 "run_finished". Moving an alternative without its name mislabels events
  // with no compile error. The event must hold a value, as a valueless variant has no valid index.
  static constexpr std::string_view kKinds[] = {
      "run_started",        "system_init", "assistant_text_delta", "tool_call_started",
      "tool_call_finished", "api_retry",   "usage",                "run_finished",
      "raw_vendor_event",   "note"};
  return kKinds[event.index()];
}

json::Value event_to_json(const CliEvent& event) {
  json::Value o = json::Value::object();
  o["kind"] = event_kind(event);
  // No Writer overload sets "kind", so the value written above survives the visit.
  std::visit(Writer{o}, event);
  return o;
}

SessionRecord SessionRecord::make(std::string run_id, VendorKind vendor) {
  SessionRecord r;
  r.run_id = std::move(run_id);
  r.vendor = std::move(vendor);
  // The start time is the moment of this call, so the record should be made when the run begins.
  r.started_at = utc_now();
  return r;
}

json::Value record_to_json(const SessionRecord& r) {
  json::Value calls = json::Value::array();
  for (const auto& c : r.tool_calls) {
    // Calls keep the record's order. One that has not finished still appears, with null for
    // whichever of output, error and finished_at is unset.
    calls.push_back(json::Value{{"tool_call_id", c.tool_call_id},
                                {"name", c.name},
                                {"input", c.input},
                                {"output", c.output ? *c.output : json::Value(nullptr)},
                                {"error", opt_string(c.error)},
                                {"started_at", timestamp(c.started_at)},
                                {"finished_at", opt_timestamp(c.finished_at)}});
  }
  json::Value o{{"run_id", r.run_id},
                {"vendor", vendor_to_json(r.vendor)},
                {"final_text", r.final_text},
                {"tool_calls", std::move(calls)},
                {"usage", json::Value{{"input_tokens", r.usage.input_tokens},
                                      {"output_tokens", r.usage.output_tokens},
                                      {"cost_usd", cost(r.usage.cost_usd)}}},
                {"finish_reason", finish_reason_name(r.finish_reason)},
                {"exit_code", r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr)},
                {"started_at", timestamp(r.started_at)},
                {"ended_at", opt_timestamp(r.ended_at)}};
  // Unlike exit_code and ended_at, which become null, this key is missing when unset.
  if (r.structured_output) o["structured_output"] = *r.structured_output;
  return o;
}

}  // namespace kelvo::coding_cli
