// Jobs posted from outside a runtime whose workers spin for work before they sleep: a spinning
// worker takes them straight from the poster, and each still runs once, on a worker, with a base
// for the job it keeps; a worker running a long handler takes none.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using testing::Gate;
using testing::kHangGuard;

// Waits (spinning: the round trip is what is tested) until `n` reaches `want`.
bool wait_for_count(const std::atomic<int>& n, int want) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (n.load(std::memory_order_acquire) < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// One caller posting again as soon as the last job ran: the pattern the spin is for.
TEST(Post, JobsPostedOneAfterAnotherEachRunOnceOnAWorkerWithABase) {
  Runtime rt("kelvo-test-post", 2, Runtime::Idle::SpinFirst);
  std::atomic<int> ran{0}, on_worker{0}, kept_ran{0};
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    rt.post(detail::MoveOnlyJob([&] {
      if (rt.on_runtime_thread()) on_worker.fetch_add(1);
      detail::MoveOnlyJob kept([&] {
        if (!rt.on_runtime_thread()) kept_ran.fetch_add(1);  // at the base: outside the loop
        ran.fetch_add(1, std::memory_order_release);
      });
      if (!run_at_base(kept)) ran.fetch_add(1, std::memory_order_release);
    }));
    ASSERT_TRUE(wait_for_count(ran, i + 1)) << "round " << i;
  }
  EXPECT_EQ(ran.load(), kRounds);
  EXPECT_EQ(on_worker.load(), kRounds);
  EXPECT_EQ(kept_ran.load(), kRounds);
}

// Several callers at once: the hand holds one job, the rest go through the loop; none is lost
// or run twice.
TEST(Post, JobsPostedFromManyThreadsAtOnceAllRunOnce) {
  Runtime rt("kelvo-test-post", 2, Runtime::Idle::SpinFirst);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int slot = t * kEach + i;
        rt.post(detail::MoveOnlyJob([&, slot] {
          runs[slot].fetch_add(1);
          ran.fetch_add(1, std::memory_order_release);
        }));
        if (i % 64 == 0) std::this_thread::yield();  // let the workers run dry now and then
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(wait_for_count(ran, kThreads * kEach));
  int twice = 0;
  for (auto& r : runs) twice += r.load() != 1;
  EXPECT_EQ(twice, 0);
}

// A job posted while the worker that was spinning runs a handler that waits for it: another
// worker runs it, so the handler's wait ends.
TEST(Post, AJobPostedWhileTheSpinnerRunsALongHandlerIsRunByAnotherWorker) {
  Runtime rt("kelvo-test-post", 2, Runtime::Idle::SpinFirst);
  for (int round = 0; round < 200; ++round) {
    Gate second_ran;
    std::atomic<int> first_started{0};
    std::promise<bool> first_done;
    rt.post(detail::MoveOnlyJob([&] {
      first_started.store(1, std::memory_order_release);
      first_done.set_value(second_ran.wait());
    }));
    ASSERT_TRUE(wait_for_count(first_started, 1));
    rt.post(detail::MoveOnlyJob([&] { second_ran.release(); }));
    auto f = first_done.get_future();
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_TRUE(f.get()) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvo::runtime
