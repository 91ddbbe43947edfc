/*
 * Turns each line of Codex output into at most one event. map_line parses what looks like an
 * object or array and hands it to typed, which chooses the event by "type"; values with no type or
 * an unknown one stay raw, and other lines pass through as assistant text.
 */
#include "coding_cli_vendor_codex/mapper.hpp"

#include "coding_cli_core/json_lines.hpp"
#include "core/text.hpp"

namespace kelvo::coding_cli::codex {
namespace {

CliEvent raw(json::Value value) { return events::RawVendorEvent{VendorKind::Codex, std::move(value)}; }

// A bare 42 is valid JSON but fails this test and stays text. The size check also keeps front()
// and back() off an empty view.
bool json_shaped(std::string_view t) {
  return t.size() >= 2 && ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'));
}

CliEvent typed(json::Value value, const std::string& type) {
  if (type == "message" || type == "assistant") {
    auto text = string_member(value, "content");
    if (!text) text = string_member(value, "text");
    if (!text) return raw(std::move(value));
    return events::AssistantTextDelta{std::move(*text)};
  }
  if (type == "tool_call") return tool_call_started(value, string_member(value, "id").value_or(""), "arguments", "input");
  if (type == "tool_result") return tool_call_finished(value, "tool_call_id", "id", "output", "content");
  if (type == "usage") {
    events::Usage usage;
    usage.input_tokens = non_negative_integer(member(value, "input_tokens")).value_or(0);
    usage.output_tokens = non_negative_integer(member(value, "output_tokens")).value_or(0);
    const json::Value* cost = member(value, "cost_usd");
    if (cost != nullptr && cost->is_number()) usage.cost_usd = cost->get<double>();
    return usage;
  }
  if (type == "done" || type == "result") return events::RunFinished{CliFinishReason::Completed, string_member(value, "result")};
  return raw(std::move(value));
}

}  // namespace

MapResult<std::vector<CliEvent>> CodexEventMapper::map_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<CliEvent> out;
  if (line.empty()) return out;
  const std::string_view t = text::trim(line);
  if (json_shaped(t)) {
    if (auto value = json::parse(t)) {
      // Read before the value is moved from below.
      const auto type = string_member(*value, "type");
      out.push_back(type ? typed(std::move(*value), *type) : raw(std::move(*value)));
      return out;
    }
  }
  // Built from the untrimmed line, so indentation survives, with one line end put back: "  hi"
  // gives "  hi\n".
  out.push_back(events::AssistantTextDelta{std::string(line) + "\n"});
  return out;
}

}  // namespace kelvo::coding_cli::codex
