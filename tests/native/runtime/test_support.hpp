#pragma once
// Shared helpers of the runtime tests.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime::testing {

// A runtime with several workers, shared by the tests of this binary.
inline Runtime& pool_runtime() { return Runtime::named("kelvo-test", 4); }

// Only a guard against hangs: every wait in these tests is expected to end far sooner.
inline constexpr auto kHangGuard = std::chrono::seconds(5);

// A gate that jobs wait at until it opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kHangGuard, [&] { return open; });
  }
};

// Runs `task` on the shared runtime from the test's (plain) thread.
template <class T>
T run(Task<T> task) {
  auto r = block_on(pool_runtime(), std::move(task));
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(r.value());
}

// Runs `task` on a fresh single-threaded runtime driven by the calling thread: handlers run one
// at a time in the order they were queued, so tests of ordering need no timing assumptions.
template <class T>
T run_single(Task<T> task) {
  auto rt = Runtime::single_threaded();
  auto r = block_on(*rt, std::move(task));
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(r.value());
}

// Lets every handler queued before this point run first.
inline Task<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace kelvo::runtime::testing
