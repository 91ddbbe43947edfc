// The runner in front of a blocking pool: short jobs back to back on one thread, long ones
// handing the queue to the pool, nesting, a runner ended inside a job, and fork.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runner_pool.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::kHangGuard;


constexpr RunnerPool::Options kOptions{std::chrono::microseconds(2000), std::chrono::microseconds(50)};

TEST(RunnerPool, ShortJobsRunOneAfterAnotherOnOneThread) {
  BlockingPool pool("kelvo-test-rp", 16);
  // A threshold no job here comes near, however loaded the machine.
  RunnerPool runner("kelvo-test-rp", pool, RunnerPool::Options{std::chrono::seconds(2), std::chrono::microseconds(50)});
  std::mutex m;
  std::set<std::thread::id> threads;
  std::vector<int> order;
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    auto finished = done.get_future();
    for (int i = 0; i < 50; ++i) {
      EXPECT_NE(runner.submit(BlockingPool::Job([&, i, last = i == 49] {
                  {
                    std::lock_guard lock(m);
                    threads.insert(std::this_thread::get_id());
                    order.push_back(i);
                  }
                  if (last) done.set_value();
                })),
                RunnerPool::Placed::Pool);
    }
    ASSERT_EQ(finished.wait_for(kHangGuard), std::future_status::ready);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(runner.handed_off(), 0u);
  ASSERT_EQ(order.size(), 150u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i % 50));
}

TEST(RunnerPool, AJobBlockedPastTheThresholdHandsTheQueueToThePool) {
  BlockingPool pool("kelvo-test-rp", 16);
  RunnerPool runner("kelvo-test-rp", pool, kOptions);
  Gate gate;
  std::promise<void> blocked_started;
  std::promise<void> blocked_done;
  EXPECT_EQ(runner.submit(BlockingPool::Job([&] {
              blocked_started.set_value();
              gate.wait();
              blocked_done.set_value();
            })),
            RunnerPool::Placed::Runner);  // nothing else to do: it starts at once
  blocked_started.get_future().wait();
  // Queued behind the blocked job (or handed off already): each must run while it still blocks.
  // The first is next in line (or handed off); the others wait behind it.
  // On a loaded machine the threshold may pass before they are submitted: those go straight
  // to the pool instead of being queued and handed off.
  std::vector<std::promise<void>> ran(4);
  std::size_t straight_to_pool = 0;
  for (std::size_t i = 0; i < ran.size(); ++i) {
    auto& p = ran[i];
    const RunnerPool::Placed placed = runner.submit(BlockingPool::Job([&p] { p.set_value(); }));
    EXPECT_NE(placed, i == 0 ? RunnerPool::Placed::Queued : RunnerPool::Placed::Runner);
    if (placed == RunnerPool::Placed::Pool) ++straight_to_pool;
  }
  for (auto& p : ran) EXPECT_EQ(p.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(runner.handed_off() + straight_to_pool, 4u);
  // While it is stuck, new work goes straight to the pool.
  std::promise<void> direct;
  EXPECT_EQ(runner.submit(BlockingPool::Job([&] { direct.set_value(); })), RunnerPool::Placed::Pool);
  EXPECT_EQ(direct.get_future().wait_for(kHangGuard), std::future_status::ready);
  gate.release();
  blocked_done.get_future().wait();
  // Back from the long job, the runner takes new work again.
  std::promise<std::thread::id> after;
  RunnerPool::Placed placed = RunnerPool::Placed::Pool;
  for (int i = 0; i < 500 && placed == RunnerPool::Placed::Pool; ++i) {
    std::promise<void> p;
    placed = runner.submit(BlockingPool::Job([&p] { p.set_value(); }));
    p.get_future().wait();
  }
  EXPECT_NE(placed, RunnerPool::Placed::Pool);
}

TEST(RunnerPool, TheMonitorSleepsWhileAJobThatOverranBlocks) {
  BlockingPool pool("kelvo-test-rp", 16);
  RunnerPool runner("kelvo-test-rp", pool, RunnerPool::Options{std::chrono::microseconds(500), std::chrono::microseconds(50)});
  Gate gate;
  std::promise<void> started;
  std::promise<void> done;
  runner.submit(BlockingPool::Job([&] {
    started.set_value();
    gate.wait();
    done.set_value();
  }));
  started.get_future().wait();
  // Once the job has overrun and its queue is handed off, the monitor has nothing to watch.
  std::promise<void> queued;
  runner.submit(BlockingPool::Job([&] { queued.set_value(); }));
  ASSERT_EQ(queued.get_future().wait_for(kHangGuard), std::future_status::ready);
  const std::size_t before = runner.monitor_wakeups();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(runner.monitor_wakeups() - before, 5u);  // ticking, it would wake about 4,000 times
  gate.release();
  done.get_future().wait();
  // The next job is watched again: one that blocks has its queue handed off once more.
  Gate second;
  std::promise<void> second_started;
  std::promise<void> behind;
  RunnerPool::Placed placed = RunnerPool::Placed::Pool;
  for (int i = 0; i < 500 && placed == RunnerPool::Placed::Pool; ++i) {
    std::promise<void> p;
    placed = runner.submit(BlockingPool::Job([&p] { p.set_value(); }));
    p.get_future().wait();
  }
  runner.submit(BlockingPool::Job([&] {
    second_started.set_value();
    second.wait();
  }));
  second_started.get_future().wait();
  runner.submit(BlockingPool::Job([&] { behind.set_value(); }));
  EXPECT_EQ(behind.get_future().wait_for(kHangGuard), std::future_status::ready);
  second.release();
}

TEST(RunnerPool, TimeInASharedWaitIsNotCountedTowardTheThreshold) {
  BlockingPool pool("kelvo-test-rp", 16);
  RunnerPool runner("kelvo-test-rp", pool, RunnerPool::Options{std::chrono::microseconds(500), std::chrono::microseconds(50)});
  Gate waiting;
  Gate working;
  std::promise<void> started;
  runner.submit(BlockingPool::Job([&] {
    {
      // As a job waiting for the interpreter lock: handing its queue off would not help.
      RunnerPool::SharedWait for_the_lock;
      started.set_value();
      waiting.wait();
    }
    working.wait();
  }));
  started.get_future().wait();
  std::promise<void> behind;
  std::future<void> ran = behind.get_future();
  runner.submit(BlockingPool::Job([&] { behind.set_value(); }));
  EXPECT_EQ(ran.wait_for(50ms), std::future_status::timeout);  // a hundred thresholds
  EXPECT_EQ(runner.handed_off(), 0u);
  // Past the wait, the job blocks on its own: the job queued behind it goes to the pool.
  waiting.release();
  EXPECT_EQ(ran.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(runner.handed_off(), 1u);
  working.release();
}

TEST(RunnerPool, AJobThatMovesOnFromOnePieceOfWorkToTheNextIsNotHandedOff) {
  BlockingPool pool("kelvo-test-rp", 16);
  // Each piece of work is a hundredth of the threshold, which a loaded machine does not
  // stretch a hundredfold; together they run for ten thresholds.
  RunnerPool runner("kelvo-test-rp", pool, RunnerPool::Options{std::chrono::milliseconds(20), std::chrono::microseconds(50)});
  std::atomic<bool> keep_going{true};
  std::promise<void> started;
  runner.submit(BlockingPool::Job([&] {
    started.set_value();
    while (keep_going.load()) {
      RunnerPool::note_progress();
      std::this_thread::sleep_for(200us);
    }
  }));
  started.get_future().wait();
  std::promise<void> behind;
  std::future<void> ran = behind.get_future();
  runner.submit(BlockingPool::Job([&] { behind.set_value(); }));
  EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(runner.handed_off(), 0u);
  keep_going.store(false);
  EXPECT_EQ(ran.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(runner.handed_off(), 0u);
}

// What the runner's thread sees of its queue, and its hook before it waits: both only there.
std::atomic<int> before_wait_calls{0};
std::atomic<std::size_t> queued_seen_in_hook{99};
std::function<void()> submit_from_hook;

TEST(RunnerPool, TheRunnerSeesItsQueueAndLetsGoBeforeItWaits) {
  BlockingPool pool("kelvo-test-rp", 16);
  RunnerPool::Options options{std::chrono::seconds(2), std::chrono::microseconds(50)};
  options.before_wait = [] {
    queued_seen_in_hook.store(RunnerPool::queued_here());
    before_wait_calls.fetch_add(1);
    if (auto submit = std::exchange(submit_from_hook, nullptr)) submit();
  };
  RunnerPool runner("kelvo-test-rp", pool, options);
  EXPECT_EQ(RunnerPool::queued_here(), 0u);  // not a runner's thread
  Gate gate;
  std::promise<std::size_t> seen_first;
  std::promise<std::size_t> seen_last;
  std::promise<void> from_hook;
  runner.submit(BlockingPool::Job([&] {
    gate.wait();
    seen_first.set_value(RunnerPool::queued_here());
  }));
  runner.submit(BlockingPool::Job([] {}));
  submit_from_hook = [&] { runner.submit(BlockingPool::Job([&] { from_hook.set_value(); })); };
  runner.submit(BlockingPool::Job([&] { seen_last.set_value(RunnerPool::queued_here()); }));
  const int calls_before = before_wait_calls.load();
  gate.release();
  auto first = seen_first.get_future();
  auto last = seen_last.get_future();
  ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(first.get(), 2u);  // the two jobs behind it
  ASSERT_EQ(last.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(last.get(), 0u);
  // Once the queue ran dry the hook ran, with nothing queued, and what it submitted ran too.
  EXPECT_EQ(from_hook.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_GT(before_wait_calls.load(), calls_before);
  EXPECT_EQ(queued_seen_in_hook.load(), 0u);
  EXPECT_EQ(runner.handed_off(), 0u);
}

TEST(RunnerPool, BlockingJobsOverlap) {
  BlockingPool pool("kelvo-test-rp", 16);
  RunnerPool runner("kelvo-test-rp", pool, kOptions);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::promise<void>> done(4);
  for (auto& p : done) {
    runner.submit(BlockingPool::Job([&p] {
      std::this_thread::sleep_for(200ms);
      p.set_value();
    }));
  }
  for (auto& p : done) ASSERT_EQ(p.get_future().wait_for(kHangGuard), std::future_status::ready);
  // Run one after another they would take 800 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(RunnerPool, JobsWaitingOnJobsQueuedAfterThemFinish) {
  for (int depth : {1, 3, 8}) {
    BlockingPool pool("kelvo-test-rp", 64);
    RunnerPool runner("kelvo-test-rp", pool, kOptions);
    // Each job submits the next and waits for it; the innermost answers.
    std::function<int(int)> nest = [&](int level) -> int {
      if (level == depth) return level;
      auto inner = std::make_shared<std::promise<int>>();
      auto answer = inner->get_future();
      runner.submit(BlockingPool::Job([&, inner, level] { inner->set_value(nest(level + 1)); }));
      return answer.wait_for(kHangGuard) == std::future_status::ready ? answer.get() : -1;
    };
    std::promise<int> outer;
    runner.submit(BlockingPool::Job([&] { outer.set_value(nest(0)); }));
    auto answer = outer.get_future();
    ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready) << depth;
    EXPECT_EQ(answer.get(), depth);
  }
}

TEST(RunnerPool, ARunnerEndedInsideAJobLeavesNothingBehind) {
  BlockingPool pool("kelvo-test-rp", 16);
  RunnerPool runner("kelvo-test-rp", pool, RunnerPool::Options{std::chrono::seconds(5), std::chrono::microseconds(50)});
  Gate queued;
  runner.submit(BlockingPool::Job([&] {
    queued.wait();
    ::pthread_exit(nullptr);  // as an interpreter ends a thread at exit
  }));
  std::promise<void> behind;
  runner.submit(BlockingPool::Job([&] { behind.set_value(); }));
  queued.release();
  EXPECT_EQ(behind.get_future().wait_for(kHangGuard), std::future_status::ready);
  std::promise<void> later;
  runner.submit(BlockingPool::Job([&] { later.set_value(); }));
  EXPECT_EQ(later.get_future().wait_for(kHangGuard), std::future_status::ready);
}

TEST(RunnerPool, AForkedChildStartsItsOwnRunner) {
  BlockingPool pool("kelvo-test-rp", 8);
  RunnerPool runner("kelvo-test-rp", pool, kOptions);
  // The runner is inside a job at the moment of the fork.
  Gate gate;
  std::promise<void> inside;
  runner.submit(BlockingPool::Job([&] {
    inside.set_value();
    gate.wait();
  }));
  inside.get_future().wait();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::promise<int> ran;
    auto answer = ran.get_future();
    runner.submit(BlockingPool::Job([&ran] { ran.set_value(6); }));
    bool ok = answer.wait_for(kHangGuard) == std::future_status::ready && answer.get() == 6;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  gate.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kelvo::runtime
