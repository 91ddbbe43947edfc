/*
 * Turns each line of Claude Code's JSON output into an event. map_line trims and parses the line,
 * then map_claude_value chooses the event by the "type" member and passes system lines on to
 * system_event, which parses the text a second time for the lists of an init line. A value with a
 * missing or unknown type comes back whole as a raw vendor event, so no JSON line is lost. The two
 * field tables are the only state that outlives a call.
 */
#include "coding_cli_vendor_claude/mapper.hpp"

#include "coding_cli_core/json_lines.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace kelvo::coding_cli::claude {
namespace {

using kelvo::record::Fields;
using kelvo::record::Node;

struct Tool {
  std::string name;
  std::optional<std::string> description;
};
struct Mcp {
  std::string name;
  std::optional<std::string> status;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const Fields<Tool>& tool_fields() {
  static const auto f =
      Fields<Tool>("struct Tool").defaulted("name", &Tool::name).optional("description", &Tool::description);
  return f;
}
const Fields<Mcp>& mcp_fields() {
  static const auto f = Fields<Mcp>("struct Mcp").defaulted("name", &Mcp::name).optional("status", &Mcp::status);
  return f;
}

// The list under `key`, or an empty one when the member is no list or any element does not
// read (a repeated key counts, hence the source map).
template <class T, class Out>
std::vector<Out> read_list(const json::Value& value, const json::SourceMap* source, std::string_view key,
                           const Fields<T>& fields, Out (*convert)(T)) {
  const json::Value* list = member(value, key);
  std::vector<Out> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    Node node(item, source);
    // One bad element empties the whole list: [{"name": "a"}, 3] gives no entries, not one.
    // Scalars stop here; objects and arrays go on to the field reader.
    if (!item.is_object() && !item.is_array()) return {};
    auto r = fields.read(node);
    if (!r) return {};
    out.push_back(convert(std::move(*r)));
  }
  return out;
}

CliToolInfo to_info(Tool t) { return CliToolInfo{std::move(t.name), std::move(t.description)}; }
McpServerStatus to_status(Mcp m) { return McpServerStatus{std::move(m.name), std::move(m.status)}; }

CliEvent raw(const json::Value& value) { return events::RawVendorEvent{VendorKind::Claude, value}; }

CliEvent system_event(const json::Value& value, std::string_view text) {
  const auto subtype = string_member(value, "subtype");
  // A missing subtype equals none of the literals, so such a line ends as a raw event.
  if (subtype == "init") {
    // Read again with positions kept, so that a key repeated inside a list element counts.
    auto doc = json::parse_document(text);
    // Both v and source refer into doc, which must therefore outlive the two reads below. If the
    // second parse fails, the lists come from the first parse, without positions.
    const json::Value& v = doc ? doc->root() : value;
    const json::SourceMap* source = doc ? &doc->source() : nullptr;
    events::SystemInit init;
    init.tools = read_list<Tool, CliToolInfo>(v, source, "tools", tool_fields(), &to_info);
    init.mcp_servers = read_list<Mcp, McpServerStatus>(v, source, "mcp_servers", mcp_fields(), &to_status);
    return init;
  }
  if (subtype == "api_retry" || subtype == "api_error_retry") {
    events::ApiRetry retry;
    retry.attempt = static_cast<std::uint32_t>(non_negative_integer(member(value, "attempt")).value_or(0));
    retry.delay_ms = non_negative_integer(member(value, "delay_ms")).value_or(0);
    retry.reason = string_member(value, "error").value_or("retry");
    return retry;
  }
  return raw(value);
}

}  // namespace

CliEvent map_claude_value(const json::Value& value, std::string_view text) {
  const auto type = string_member(value, "type");
  if (!type) return raw(value);
  if (*type == "system") return system_event(value, text);
  if (*type == "result") {
    const json::Value* is_error = member(value, "is_error");
    // Only a boolean true marks a failed run; a missing member, 1 or "true" counts as completed.
    // The kind is checked before the value is taken.
    const bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    return events::RunFinished{failed ? CliFinishReason::ProcessError : CliFinishReason::Completed,
                               string_member(value, "result")};
  }
  if (*type == "stream_event") {
    // The nested form is tried before the flat one; a stream event with text in neither place
    // stays raw.
    if (auto t = string_at(value, {"event", "delta", "text"})) return events::AssistantTextDelta{std::move(*t)};
    if (auto t = string_at(value, {"delta", "text"})) return events::AssistantTextDelta{std::move(*t)};
    return raw(value);
  }
  if (*type == "tool_use") {
    // The id by presence: a present "id" decides whatever it holds.
    return tool_call_started(value, string_or_empty(first_present(value, "id", "tool_use_id")), "input", "input");
  }
  if (*type == "tool_result") return tool_call_finished(value, "tool_use_id", "id", "content", "output");
  return raw(value);
}

MapResult<std::vector<CliEvent>> ClaudeEventMapper::map_line(std::string_view line) {
  std::string_view text = text::trim(line);
  if (text.empty()) return std::vector<CliEvent>{};
  auto value = json::parse(text);
  // Only text that does not parse is an error; JSON of an unexpected shape still becomes an event.
  if (!value) return MapperError::malformed_json(value.error().to_string());
  std::vector<CliEvent> out;
  out.push_back(map_claude_value(*value, text));
  return out;
}

}  // namespace kelvo::coding_cli::claude
