/*
 * Maps one line of JSON output to at most one event, chosen by the object's "type" text. Whatever
 * is not recognised, or lacks the text its type needs, is passed on whole as a raw vendor event,
 * so that only malformed JSON is an error.
 */
#include "coding_cli_vendor_antigravity/mapper.hpp"

#include "coding_cli_core/json_lines.hpp"
#include "core/text.hpp"

namespace kelvo::coding_cli::antigravity {
namespace {

CliEvent raw(json::Value value) { return events::RawVendorEvent{VendorKind::Antigravity, std::move(value)}; }

// The count at the pointer when it is present, else at the plain member; whichever decides
// must be a non-negative integer to count.
std::uint64_t tokens(const json::Value& value, std::string_view key) {
  // A present but unusable count does not fall back: {"stats": {"input_tokens": "7"},
  // "input_tokens": 5} counts 0, because the entry under stats decides.
  const json::Value* at = at_pointer(value, {"stats", key});
  if (at == nullptr) at = member(value, key);
  return non_negative_integer(at).value_or(0);
}

CliEvent typed(json::Value value, const std::string& type) {
  if (type == "init") return events::SystemInit{};
  if (type == "message") {
    // The nested delta text wins over a plain "text" member. The value is moved only once both
    // have failed, so the raw event is complete.
    auto text = string_at(value, {"delta", "text"});
    if (!text) text = string_member(value, "text");
    if (!text) return raw(std::move(value));
    return events::AssistantTextDelta{std::move(*text)};
  }
  if (type == "tool_use") return tool_call_started(value, string_member(value, "id").value_or(""), "args", "input");
  if (type == "tool_result") return tool_call_finished(value, "tool_use_id", "id", "content", "output");
  if (type == "usage") return events::Usage{tokens(value, "input_tokens"), tokens(value, "output_tokens"), std::nullopt};
  if (type == "result") {
    // "response" is preferred to "result"; with neither, the run still finishes, without a text.
    auto text = string_member(value, "response");
    if (!text) text = string_member(value, "result");
    return events::RunFinished{CliFinishReason::Completed, std::move(text)};
  }
  return raw(std::move(value));
}

}  // namespace

MapResult<std::vector<CliEvent>> AntigravityEventMapper::map_line(std::string_view line) {
  const std::string_view t = text::trim(line);
  std::vector<CliEvent> out;
  if (t.empty()) return out;
  auto value = json::parse(t);
  if (!value) return MapperError::malformed_json(value.error().to_string());
  std::optional<std::string> type;
  // Arrays, plain values, empty objects and objects without a text "type" leave this empty and
  // become raw events.
  if (value->is_object() && !value->empty()) type = string_member(*value, "type");
  // type is a string of its own, so it stays valid when the value is moved away.
  out.push_back(type ? typed(std::move(*value), *type) : raw(std::move(*value)));
  return out;
}

}  // namespace kelvo::coding_cli::antigravity
