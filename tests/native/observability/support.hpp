#pragma once
// Shared helpers of the observability tests: events with chosen ids and times, a runtime,
// and waiting with a hang guard.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::observability::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-obs", 3); }

// Only a guard against hangs: every wait in these tests is expected to end far sooner.
inline constexpr auto kHangGuard = std::chrono::seconds(10);

template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("task ended without a value");
  }
  if constexpr (!std::is_void_v<T>) return std::move(r.value());
}

inline Event event(EventKind kind, std::optional<std::string> run = std::nullopt,
                   std::optional<std::string> parent = std::nullopt, std::int64_t ts = 1000,
                   std::vector<std::string> tags = {}) {
  Event e;
  e.timestamp_ms = ts;
  e.run_id = std::move(run);
  e.parent_run_id = std::move(parent);
  e.tags = std::move(tags);
  e.kind = std::move(kind);
  return e;
}

inline events::AgentTurn turn(std::string agent = "a1") { return events::AgentTurn{std::move(agent), 1, 2, 0, 0, {}, 3}; }
inline events::ToolCallStreamed streamed(std::string tool = "t", std::uint32_t iteration = 0) {
  return events::ToolCallStreamed{"a1", std::move(tool), 7, iteration};
}
inline events::Backpressure pressure() { return events::Backpressure{"/python", 0, 0}; }

// Collects values handed over from other threads; waits for a count under the hang guard.
template <class T>
class Inbox {
 public:
  void put(T value) {
    {
      std::lock_guard lock(m_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // False when fewer than `n` arrived within the hang guard.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() const {
    std::lock_guard lock(m_);
    return items_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace kelvo::observability::testing
