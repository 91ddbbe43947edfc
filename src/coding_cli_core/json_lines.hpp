#pragma once
// Reading the members of one JSON output line the way every vendor mapper does: by presence,
// by type, and through fixed JSON Pointers.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kelvo::coding_cli
