#pragma once
// Reading the members of one JSON output line the way every vendor mapper does: by presence,
// by type, and through fixed JSON Pointers.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "coding_cli_core/event.hpp"
#include "core/json.hpp"

namespace kelvo::coding_cli {

// The member `key` of an object, or null (also when `value` is no object).
const json::Value* member(const json::Value& value, std::string_view key);
// The member when it is a string.
std::optional<std::string> string_member(const json::Value& value, std::string_view key);
// The value at a pointer of object keys, e.g. {"event", "delta", "text"} for
// "/event/delta/text"; null when a step is missing or not an object.
const json::Value* at_pointer(const json::Value& value, std::initializer_list<std::string_view> keys);
// The string at that pointer.
std::optional<std::string> string_at(const json::Value& value, std::initializer_list<std::string_view> keys);
// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value);

// By presence: the member `first` when the object has it, whatever it holds, else `second`.
const json::Value* first_present(const json::Value& value, std::string_view first, std::string_view second);
// The text of a member found that way: its string, or empty when it is absent or no string.
std::string string_or_empty(const json::Value* value);

// A tool call's start with the given id, the text of "name" (else empty) and the first
// present of the two input members (else null).
events::ToolCallStarted tool_call_started(const json::Value& value, std::string tool_call_id,
                                          std::string_view input_key, std::string_view fallback_input_key);
// A tool call's end: the id from the first present of the two id members (empty unless a
// string), the first present of the two output members (any value; none when both are
// absent), the text of "error".
events::ToolCallFinished tool_call_finished(const json::Value& value, std::string_view id_key,
                                            std::string_view fallback_id_key, std::string_view output_key,
                                            std::string_view fallback_output_key);

}  // namespace kelvo::coding_cli
