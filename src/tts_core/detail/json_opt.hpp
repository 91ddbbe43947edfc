#pragma once
// An optional record field as JSON: its value, or null.
#include <optional>

#include "core/json.hpp"

namespace kelvo::tts_core::detail {

template <class T>
json::Value opt_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace kelvo::tts_core::detail
