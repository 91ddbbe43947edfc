#pragma once
// Driving a live session from a test: every item of its event stream until the end, each as
// its JSON text or, for an error, "error: {display}".
#include <chrono>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "stt_core/stt_runtime.hpp"

namespace kelvo::testing {

inline std::string item_text(const stt_core::StreamItem& item) {
  if (!item) return "error: " + item.error().display();
  auto j = stt_core::to_json(*item);
  return j ? json::dump(*j) : "unwritable";
}

// Items until the stream ends, or until `idle` passes without one (then "timeout").
inline Task<std::vector<std::string>> drain_items(stt_core::EventStreamPtr stream,
                                                  std::chrono::milliseconds idle = std::chrono::seconds(5)) {
  std::vector<std::string> out;
  for (;;) {
    auto next = co_await runtime::timeout(idle, stream->next());
    if (!next) {
      out.push_back("timeout");
      co_return out;
    }
    if (!*next) co_return out;
    out.push_back(item_text(**next));
  }
}

}  // namespace kelvo::testing
