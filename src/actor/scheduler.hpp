#pragma once
// The timer service of an actor system: work to run once after a delay, or a callback to call
// periodically. Each schedule is a task of its own on the scheduler's runtime; the scheduler
// keeps no list of them. The caller gets a CancelFlag: setting it cancels the schedule.
//
//   CancelFlag tick = scheduler.schedule_repeating_task(0ms, 1s, [ref] { ref.tell(Tick{}); });
//   ...
//   tick.cancel();   // no call starts after this; one already running completes
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/task.hpp"

namespace kelvo::actor {

// A shared boolean, false when created; copies share it. Settable and readable from any
// thread.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class ActorScheduler {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~ActorScheduler() = default;

  // Runs `work` to completion after `delay` unless cancelled by then; cancelled, the work is
  // released unrun once the delay is over. Cancelling after it started lets it finish.
  virtual CancelFlag schedule_once_task(Duration delay, Task<void> work) = 0;
  // Calls `callback` after `initial_delay` and then every `period` until cancelled; the flag is
  // checked before every call. A zero period ends the schedule before the first call.
  virtual CancelFlag schedule_repeating_task(Duration initial_delay, Duration period, std::function<void()> callback) = 0;
};

// The one implementation: steady-clock timers on the given executor. A repeating schedule
// keeps to its grid (initial delay + k * period); when a call overruns, the ticks it missed
// are skipped rather than fired in a burst. Failures escaping the work or the callback end
// that schedule and are not reported.
class TimerScheduler final : public ActorScheduler {
 public:
  explicit TimerScheduler(boost::asio::any_io_executor executor);

  CancelFlag schedule_once_task(Duration delay, Task<void> work) override;
  CancelFlag schedule_repeating_task(Duration initial_delay, Duration period, std::function<void()> callback) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace kelvo::actor
