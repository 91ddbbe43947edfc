// Handing work straight to a runtime worker that looks for it, and what a thread that runs a
// task's steps inline keeps running for it.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/detail/followups.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/spin.hpp"
#include "test_support.hpp"

namespace kelvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::kHangGuard;

// Brings a worker of `rt` to its idle look: after any handler, one worker looks for
// hand-overs for the idle spin.
void wake_a_worker(Runtime& rt) {
  std::promise<void> ran;
  boost::asio::post(rt.executor(), [&] { ran.set_value(); });
  ran.get_future().wait();
}

TEST(HandOver, AWorkerThatLooksTakesTheJobAtOnce) {
  Runtime rt("kelvo-test-ho", 2, std::chrono::seconds(2));  // looks long enough for any machine
  bool taken = false;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    wake_a_worker(rt);
    std::this_thread::sleep_for(1ms);  // the worker is past its handler, looking
    std::promise<bool> on_worker;
    taken = rt.hand_over(detail::MoveOnlyJob([&] { on_worker.set_value(rt.on_runtime_thread()); }));
    auto ran = on_worker.get_future();
    ASSERT_EQ(ran.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(ran.get());
  }
  EXPECT_TRUE(taken);
}

TEST(HandOver, WithoutALookingWorkerTheJobIsPostedAndStillRuns) {
  Runtime rt("kelvo-test-ho", 2);  // no idle spin: nobody ever looks
  std::promise<void> ran;
  EXPECT_FALSE(rt.hand_over(detail::MoveOnlyJob([&] { ran.set_value(); })));
  EXPECT_EQ(ran.get_future().wait_for(kHangGuard), std::future_status::ready);
}

// A job that blocks on the looking worker must not hold back the jobs handed over after it:
// they go to the event loop's queue and run on another worker meanwhile.
TEST(HandOver, AJobThatBlocksDoesNotHoldBackTheNextOnes) {
  Runtime rt("kelvo-test-ho", 3, std::chrono::seconds(2));
  wake_a_worker(rt);
  std::this_thread::sleep_for(1ms);
  Gate gate;
  std::promise<void> blocked;
  rt.hand_over(detail::MoveOnlyJob([&] {
    blocked.set_value();
    gate.wait();
  }));
  blocked.get_future().wait();
  std::vector<std::promise<void>> after(5);
  for (auto& p : after) rt.hand_over(detail::MoveOnlyJob([&p] { p.set_value(); }));
  for (auto& p : after) EXPECT_EQ(p.get_future().wait_for(kHangGuard), std::future_status::ready);
  gate.release();
}

// Many threads handing over at once, while the looking worker comes and goes: every job runs
// exactly once.
TEST(HandOver, NoJobIsLostOrRunTwice) {
  Runtime rt("kelvo-test-ho", 4, std::chrono::microseconds(20));
  constexpr int kThreads = 4;
  constexpr int kJobs = 20000;
  std::vector<std::atomic<int>> runs(kThreads * kJobs);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        rt.hand_over(detail::MoveOnlyJob([&, k = t * kJobs + i] {
          runs[k].fetch_add(1);
          done.fetch_add(1);
        }));
        if (i % 64 == 0) std::this_thread::sleep_for(30us);  // let the looking worker give up now and then
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(spin_for(std::chrono::duration_cast<std::chrono::microseconds>(kHangGuard),
                       [&] { return done.load() == kThreads * kJobs; }));
  for (auto& r : runs) ASSERT_EQ(r.load(), 1);
}

// A waiter woken with its hand-over to the waking thread (HandOverWakes) runs on that worker
// right after the waking step, whether the step is a handler of the event loop or a job
// handed over to the looking worker, and not on another worker woken for it. The looking
// worker looks for two seconds after either, so a waiter left in the shared queue would run
// elsewhere.
TEST(HandOver, AWaiterWokenWithItsHandOverRunsOnTheWakingWorker) {
  for (bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "a job handed over" : "a handler");
    Runtime rt("kelvo-test-ho", 4, std::chrono::seconds(2));
    auto [tx, rx] = mpsc::channel<int>(4);
    std::promise<std::thread::id> receiver_ran;
    auto receiver = spawn(rt.executor(), [](mpsc::Receiver<int> rx, std::promise<std::thread::id>& ran) -> Task<void> {
      auto got = co_await rx.recv();
      if (got) ran.set_value(std::this_thread::get_id());
    }(std::move(rx), receiver_ran));
    std::this_thread::sleep_for(20ms);  // the receiver waits by now
    std::promise<std::thread::id> waker_ran;
    auto wake = [&, tx = tx]() mutable {
      {
        detail::HandOverWakes hand_over;
        (void)tx.try_send(1);
      }
      waker_ran.set_value(std::this_thread::get_id());
    };
    if (handed_over) {
      bool taken = false;
      for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
        wake_a_worker(rt);
        std::this_thread::sleep_for(1ms);
        // Only a job the looking worker takes counts: a posted one would be a handler.
        std::promise<bool> probe;
        taken = rt.hand_over(detail::MoveOnlyJob([&] { probe.set_value(true); }));
        probe.get_future().wait();
      }
      ASSERT_TRUE(taken);
      wake_a_worker(rt);
      std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(rt.hand_over(detail::MoveOnlyJob(std::move(wake))));
    } else {
      boost::asio::post(rt.executor(), std::move(wake));
    }
    auto waker = waker_ran.get_future();
    auto woken = receiver_ran.get_future();
    ASSERT_EQ(woken.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(woken.get(), waker.get());
    (void)receiver.join_blocking();
  }
}

// Continuations a worker keeps for itself all run, in order, even when one of them throws.
TEST(HandOver, KeptContinuationsRunInOrderPastOneThatThrows) {
  Runtime rt("kelvo-test-ho", 2, std::chrono::microseconds(200));
  std::vector<int> order;
  std::promise<void> last;
  boost::asio::post(rt.executor(), [&] {
    auto ex = rt.executor();
    detail::defer_here(ex, [&] { order.push_back(1); });
    detail::defer_here(ex, [&]() -> void { throw std::runtime_error("kept continuation fails"); });
    detail::defer_here(ex, [&] {
      order.push_back(3);
      last.set_value();
    });
  });
  ASSERT_EQ(last.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// A thread that runs a task's steps inline keeps what the task posts for itself for a few
// rounds (a strand handing itself on), then lets the runtime's workers take over: a task that
// posts itself on for ever does not hold the thread.
TEST(InlineRounds, StepsPostedByKeptStepsRunHereForABoundedNumberOfRounds) {
  Runtime& rt = testing::pool_runtime();
  struct Chain {
    std::atomic<int> here{0};
    std::atomic<int> elsewhere{0};
    std::atomic<int> left{InlineTaskScope::kRounds * 4};
    std::thread::id caller;
    std::promise<void> finished;
  };
  auto chain = std::make_shared<Chain>();
  chain->caller = std::this_thread::get_id();
  const std::uint64_t id = 777001;
  LocalsExecutor ex(rt.executor(), TaskLocals(), id);
  auto never = boost::asio::require(ex, boost::asio::execution::blocking.never);
  std::function<void()> step = [&, chain]() {
    (std::this_thread::get_id() == chain->caller ? chain->here : chain->elsewhere).fetch_add(1);
    if (chain->left.fetch_sub(1) == 1) {
      chain->finished.set_value();
      return;
    }
    never.execute(step);
  };
  {
    InlineTaskScope scope(id);
    never.execute(step);
  }
  ASSERT_EQ(chain->finished.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(chain->here.load(), InlineTaskScope::kRounds);
  EXPECT_EQ(chain->elsewhere.load(), InlineTaskScope::kRounds * 3);
}

}  // namespace
}  // namespace kelvo::runtime
