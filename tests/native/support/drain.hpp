#pragma once
// Every event a broadcast receiver holds now, as the JSON forms of its items, and their kinds.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/broadcast.hpp"

namespace kelvo::testing {

template <class Event>
std::vector<json::Value> drain(runtime::broadcast::Receiver<Event>& rx) {
  std::vector<json::Value> out;
  for (;;) {
    auto e = rx.try_recv();
    if (!e) return out;
    out.push_back(e->to_json());
  }
}

inline std::vector<std::string> kinds(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
  return out;
}

}  // namespace kelvo::testing
