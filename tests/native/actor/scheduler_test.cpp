/*
 * Checks one-shot and repeating timers: when they run, what cancelling does before and during a
 * run, and how a repeating schedule keeps to its grid. Each test body is a coroutine run by
 * on_one_thread, which supplies the scheduler and fails the test if the body hangs. Scheduled work
 * reports back through oneshot channels or shared state. Times are only checked against lower
 * bounds, since a busy machine may run a timer late but never early.
 */
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actor/scheduler.hpp"
#include "core/log.hpp"
#include "runtime/block_on.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace kelvo::actor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every test drives a single-threaded runtime: handlers run one at a time, and timers that
// expire earlier complete earlier, so "it did not run" is decided without guessing at time.
template <class F>
void on_one_thread(F body) {
  auto rt = runtime::Runtime::single_threaded();
  TimerScheduler scheduler(rt->executor());
  // The limit turns work that never reports back into a failed test instead of a hang.
  auto r = runtime::block_on(*rt, runtime::timeout(20s, body(scheduler)));
  ASSERT_TRUE(r);
  // The outer result belongs to block_on, the inner one to the timeout.
  ASSERT_TRUE(r->has_value()) << "timed out";
}

// A one-shot that completes `rx` after `delay`: waiting on it lets every earlier timer fire.
Task<void> after(ActorScheduler& s, Clock::duration delay) {
  auto [tx, rx] = runtime::oneshot::channel<int>();
  // The sender is passed as a parameter and not captured: the lambda object is gone after this
  // statement, while parameters live in the coroutine's frame until the timer runs it.
  s.schedule_once_task(delay, [](runtime::oneshot::Sender<int> tx) -> Task<void> {
    (void)tx.send(1);
    co_return;
  }(std::move(tx)));
  (void)co_await rx.recv();
}

TEST(TimerScheduler, OneShotRunsAfterItsDelay) {
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    // Taken before the work is scheduled, so the measured time can't come out shorter than the
    // delay.
    auto t0 = Clock::now();
    auto [tx, rx] = runtime::oneshot::channel<Clock::time_point>();
    s.schedule_once_task(5ms, [](runtime::oneshot::Sender<Clock::time_point> tx) -> Task<void> {
      (void)tx.send(Clock::now());
      co_return;
    }(std::move(tx)));
    auto ran = co_await rx.recv();
    EXPECT_TRUE(ran);
    if (ran) EXPECT_GE(*ran - t0, 5ms);
  });
}

TEST(TimerScheduler, OneShotCancelledInTimeNeverRunsAndIsReleased) {
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    auto ran = std::make_shared<bool>(false);
    // The work never uses the sender; it only holds it, so the channel closes when the coroutine's
    // frame is destroyed.
    auto [tx, rx] = runtime::oneshot::channel<int>();  // closes when the work is released
    auto flag = s.schedule_once_task(1ms, [](std::shared_ptr<bool> ran, runtime::oneshot::Sender<int>) -> Task<void> {
      *ran = true;
      co_return;
    }(ran, std::move(tx)));
    // Nothing is awaited between scheduling and this call, so on the single thread the timer has
    // had no chance to run the work.
    flag.cancel();
    EXPECT_TRUE(flag.is_cancelled());
    // Due well after the cancelled timer's 1 ms, so if that work were still going to run, it would
    // have done so by then.
    auto probe = after(s, 10ms);
    co_await std::move(probe);
    EXPECT_FALSE(*ran);
    auto released = rx.try_recv();
    EXPECT_EQ(released.error(), runtime::runtime_errc::closed);
  });
}

// Three channels put the cancel in the middle of the work: it reports that it has started, then
// waits at the gate until the flag is set.
TEST(TimerScheduler, OneShotCancelledWhileRunningFinishes) {
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    auto [started_tx, started_rx] = runtime::oneshot::channel<int>();
    auto [gate_tx, gate_rx] = runtime::oneshot::channel<int>();
    auto [done_tx, done_rx] = runtime::oneshot::channel<int>();
    auto flag = s.schedule_once_task(
        0ms, [](runtime::oneshot::Sender<int> started, runtime::oneshot::Receiver<int> gate,
                runtime::oneshot::Sender<int> done) -> Task<void> {
          (void)started.send(1);
          (void)co_await gate.recv();
          (void)done.send(2);
        }(std::move(started_tx), std::move(gate_rx), std::move(done_tx)));
    (void)co_await started_rx.recv();
    flag.cancel();
    (void)gate_tx.send(1);
    // A value arrives only if the work went on past the gate; had the cancel destroyed it, the
    // channel would have closed empty.
    auto done = co_await done_rx.recv();
    EXPECT_TRUE(done);
  });
}

TEST(TimerScheduler, RepeatingRunsOnItsGridUntilCancelled) {
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    constexpr auto d = 4ms, p = 3ms;
    struct State {
      std::mutex m;
      std::vector<Clock::duration> at;
      std::optional<CancelFlag> flag;
      std::optional<runtime::oneshot::Sender<int>> fourth;
    };
    auto st = std::make_shared<State>();
    auto [tx, rx] = runtime::oneshot::channel<int>();
    st->fourth = std::move(tx);
    auto t0 = Clock::now();
    // The flag is stored before the body first awaits, so the callback finds it set when its
    // fourth call cancels the schedule from within.
    st->flag = s.schedule_repeating_task(d, p, [st, t0] {
      std::lock_guard lock(st->m);
      st->at.push_back(Clock::now() - t0);
      if (st->at.size() == 4) {
        st->flag->cancel();  // this call completes; no further call follows
        (void)st->fourth->send(1);
      }
    });
    (void)co_await rx.recv();
    // The schedule's next tick is due within one period; this probe comes well after it.
    auto probe = after(s, 10 * p);
    co_await std::move(probe);
    std::lock_guard lock(st->m);
    EXPECT_EQ(st->at.size(), 4u);
    // With d = 4 ms and p = 3 ms the earliest allowed times are 4, 7, 10 and 13 ms.
    for (std::size_t k = 0; k < st->at.size(); ++k) EXPECT_GE(st->at[k], d + static_cast<int>(k) * p) << k;
  });
}

TEST(TimerScheduler, RepeatingCancelledBeforeItsFirstTickNeverCalls) {
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    auto calls = std::make_shared<int>(0);
    auto flag = s.schedule_repeating_task(1ms, 1ms, [calls] { ++*calls; });
    flag.cancel();
    // Long enough for about ten ticks, had the schedule survived.
    auto probe = after(s, 10ms);
    co_await std::move(probe);
    EXPECT_EQ(*calls, 0);
  });
}

TEST(TimerScheduler, ZeroPeriodEndsTheScheduleBeforeAnyCall) {
  // Lives outside the runtime, so its records can be read once the body has finished.
  log::CaptureSink sink(log::Level::Warn);
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    auto calls = std::make_shared<int>(0);
    s.schedule_repeating_task(1ms, 0ms, [calls] { ++*calls; });
    auto probe = after(s, 10ms);
    co_await std::move(probe);
    EXPECT_EQ(*calls, 0);
  });
  auto records = sink.records();
  // The caller of schedule_repeating_task gets no error; this one record is the only sign that the
  // schedule ended.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "`period` must be non-zero.");
}

// The first call sleeps past several ticks. The schedule must then carry on at the next tick of
// the original grid, neither making up for the lost ones nor moving the grid.
TEST(TimerScheduler, AnOverrunningCallbackSkipsMissedTicks) {
  on_one_thread([](ActorScheduler& s) -> Task<void> {
    struct State {
      std::mutex m;
      std::vector<Clock::duration> at;
      std::optional<runtime::oneshot::Sender<int>> third;
    };
    auto st = std::make_shared<State>();
    auto [tx, rx] = runtime::oneshot::channel<int>();
    st->third = std::move(tx);
    auto t0 = Clock::now();
    auto flag = s.schedule_repeating_task(0ms, 2ms, [st, t0] {
      std::lock_guard lock(st->m);
      st->at.push_back(Clock::now() - t0);
      if (st->at.size() == 1) std::this_thread::sleep_for(9ms);  // overruns the ticks at 2, 4, 6 and 8 ms
      if (st->at.size() == 3) (void)st->third->send(1);
    });
    (void)co_await rx.recv();
    // Ends the schedule, which would otherwise go on ticking after its third call.
    flag.cancel();
    // After a first call that sleeps 9 ms, call 1 may come no earlier than 10 ms and call 2 no
    // earlier than 12 ms. A catch-up burst would put them at about 9 ms and fail.
    std::lock_guard lock(st->m);
    // No burst of catch-up calls: each later call waits for its own tick of the grid after the
    // overrun (a timer never fires before its deadline).
    for (std::size_t k = 1; k < st->at.size(); ++k) EXPECT_GE(st->at[k], 10ms + static_cast<int>(k - 1) * 2ms) << k;
  });
}

}  // namespace
}  // namespace kelvo::actor
