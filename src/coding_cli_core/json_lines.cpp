#include "coding_cli_core/json_lines.hpp"

namespace kelvo::coding_cli {

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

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
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kelvo::coding_cli
