// The kit in the life of the process: a blocking pool whose jobs wait on other jobs, timed
// waits for a task from a plain thread, and a forked child that starts its own runtimes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/fork.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::kHangGuard;
using testing::pool_runtime;


TEST(BlockingPool, JobsWaitingOnJobsQueuedAfterThemAllFinish) {
  // Every job first holds a thread, then waits for a second job submitted from inside it:
  // with a thread per job held, the second ones need threads beyond the first `n`.
  for (std::size_t n : {1u, 4u, 32u}) {
    BlockingPool pool("kelvo-test-pool", 4 * n);
    std::atomic<std::size_t> arrived{0};
    Gate all_arrived;
    std::vector<std::future<int>> outer;
    for (std::size_t i = 0; i < n; ++i) {
      auto done = std::make_shared<std::promise<int>>();
      outer.push_back(done->get_future());
      pool.submit(BlockingPool::Job([&, i, done] {
        if (arrived.fetch_add(1) + 1 == n) all_arrived.release();
        all_arrived.wait();
        auto inner = std::make_shared<std::promise<int>>();  // outlives this job if it gives up
        auto answer = inner->get_future();
        pool.submit(BlockingPool::Job([inner, i] { inner->set_value(static_cast<int>(i) + 1); }));
        done->set_value(answer.wait_for(kHangGuard) == std::future_status::ready ? answer.get() : -1);
      }));
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(outer[i].wait_for(kHangGuard), std::future_status::ready) << n;
      EXPECT_EQ(outer[i].get(), static_cast<int>(i) + 1);
    }
  }
}

TEST(BlockingPool, WarnsAsItGrowsAndOnceAtTheLimitThenQueues) {
  log::CaptureSink sink(log::Level::Warn);
  BlockingPool pool("kelvo-test-warn", 6, BlockingPool::Warning{2, "kelvo_test::pool"});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    pool.submit(BlockingPool::Job([&] {
      gate.wait();
      ran.fetch_add(1);
    }));
  }
  EXPECT_EQ(pool.thread_count(), 6u);  // the last two wait for a thread
  gate.release();
  for (int i = 0; i < 500 && ran.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 8);
  std::vector<std::string> counts;
  for (const log::Record& r : sink.records()) {
    if (r.target != "kelvo_test::pool") continue;
    EXPECT_EQ(*r.field("pool"), "kelvo-test-warn");
    counts.push_back(*r.field("threads"));
  }
  // Past the usual size of 2: at 3, at 5 (two more), and at the limit of 6.
  EXPECT_EQ(counts, (std::vector<std::string>{"3", "5", "6"}));
}

TEST(JoinHandle, TimedWaitsFromAPlainThreadLeaveTheOutcomeForTheJoin) {
  auto handle = spawn(pool_runtime(), []() -> Task<int> {
    co_await sleep(150ms);
    co_return 7;
  }());
  int timeouts = 0;
  while (!handle.wait_blocking_for(20ms)) ++timeouts;
  EXPECT_GT(timeouts, 0);
  EXPECT_TRUE(handle.wait_blocking_for(0ms));
  auto r = handle.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // An aborted task ends its timed waits too.
  auto slow = spawn(pool_runtime(), []() -> Task<int> {
    co_await sleep(std::chrono::hours(1));
    co_return 0;
  }());
  EXPECT_FALSE(slow.wait_blocking_for(10ms));
  slow.abort();
  EXPECT_TRUE(slow.wait_blocking_for(kHangGuard));
  EXPECT_FALSE(slow.join_blocking());
}

// Runs `child` in a forked child and gives its exit status (the child's expectations are
// turned into its status, since a failure there cannot reach this test's report).
template <class Fn>
int in_forked_child(Fn child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, AChildStartsItsOwnRuntimesAndPools) {
  Runtime& parent_rt = Runtime::named("kelvo-test-fork", 2);
  BlockingPool pool("kelvo-test-fork", 4);
  // Both busy in the parent at the moment of the fork: the child has none of these threads.
  Gate gate;
  std::promise<void> pooled, sleeping;
  pool.submit(BlockingPool::Job([&] {
    pooled.set_value();
    gate.wait();
  }));
  auto busy = spawn(parent_rt, [](std::promise<void>& asleep) -> Task<int> {
    asleep.set_value();
    co_await sleep(300ms);
    co_return 1;
  }(sleeping));
  // Forked once both wait: a thread caught inside the allocator would leave the child's
  // allocator locked (sanitizer builds have no fork handlers for theirs).
  pooled.get_future().wait();
  sleeping.get_future().wait();
  std::this_thread::sleep_for(20ms);
  const std::uint64_t generation = fork_generation();
  int status = in_forked_child([&] {
    if (fork_generation() != generation + 1) return false;
    Runtime& rt = Runtime::named("kelvo-test-fork", 2);
    if (&rt == &parent_rt) return false;
    auto r = block_on(rt, []() -> Task<int> {
      co_await sleep(1ms);
      co_return 5;
    }());
    std::promise<int> ran;
    auto answer = ran.get_future();
    pool.submit(BlockingPool::Job([&ran] { ran.set_value(6); }));
    return r && *r == 5 && answer.wait_for(kHangGuard) == std::future_status::ready && answer.get() == 6;
  });
  gate.release();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fork_generation(), generation);
  EXPECT_EQ(&Runtime::named("kelvo-test-fork"), &parent_rt);  // the parent keeps its own
  EXPECT_EQ(busy.join_blocking().value(), 1);
}

}  // namespace
}  // namespace kelvo::runtime
