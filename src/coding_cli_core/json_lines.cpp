/*
 * Looks up members of parsed JSON without throwing on a wrong shape: a missing key, a non-object
 * or a wrong type becomes null, none or an empty string. The lookups return pointers into the
 * caller's value, which can be handed straight to the readers that accept null. The two tool-call
 * builders sit on top of these and copy what they find, so their events do not depend on the
 * parsed line staying alive.
 */
#include "coding_cli_core/json_lines.hpp"

namespace kelvo::coding_cli {

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer refers into `value`, so it is good only while that value lives unchanged.
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// An empty key list gives `value` itself. Array indexes are not supported, since each step goes
// through member.
const json::Value* at_pointer(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &value;
  for (std::string_view k : keys) {
    at = member(*at, k);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> string_at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* at = at_pointer(value, keys);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned form is tried first so that numbers above the signed 64-bit maximum are not
  // forced through int64_t. Of the signed ones, 7 passes and -1 gives none; a string or a fraction
  // such as 1.5 also gives none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

const json::Value* first_present(const json::Value& value, std::string_view first, std::string_view second) {
  const json::Value* m = member(value, first);
  // Only absence leads to `second`: with {"a": null, "b": 1}, asking for "a" then "b" gives the
  // null.
  return m != nullptr ? m : member(value, second);
}

std::string string_or_empty(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->get<std::string>();
}

events::ToolCallStarted tool_call_started(const json::Value& value, std::string tool_call_id,
                                          std::string_view input_key, std::string_view fallback_input_key) {
  const json::Value* input = first_present(value, input_key, fallback_input_key);
  return events::ToolCallStarted{std::move(tool_call_id), string_member(value, "name").value_or(""),
                                 input != nullptr ? *input : json::Value(nullptr)};
}

events::ToolCallFinished tool_call_finished(const json::Value& value, std::string_view id_key,
                                            std::string_view fallback_id_key, std::string_view output_key,
                                            std::string_view fallback_output_key) {
  events::ToolCallFinished done;
  done.tool_call_id = string_or_empty(first_present(value, id_key, fallback_id_key));
  // When neither key is present, `output` keeps its default, which stays distinct from a member
  // that is present but null.
  if (const json::Value* output = first_present(value, output_key, fallback_output_key)) done.output = *output;
  done.error = string_member(value, "error");
  return done;
}

}  // namespace kelvo::coding_cli
