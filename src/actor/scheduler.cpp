/*
 * Runs each schedule as a detached coroutine that waits on a timer, looks at its cancel flag and
 * then does the work. The flag is the only link left between the caller and the running schedule:
 * both hold copies of it. Cancelling does not wake a sleeping timer, so the coroutine and whatever
 * it captured live until the current wait ends.
 */
#include "actor/scheduler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace kelvo::actor {
namespace {

constexpr std::string_view kLogTarget = "kelvo_core::actor::scheduler";

Task<void> run_once(CancelFlag flag, ActorScheduler::Duration delay, Task<void> work) {
  auto sleeping = runtime::sleep(delay);
  co_await std::move(sleeping);
  if (flag.is_cancelled()) co_return;  // `work` is released with this frame, unrun
  co_await std::move(work);
}

Task<void> run_repeating(CancelFlag flag, ActorScheduler::Duration initial_delay, ActorScheduler::Duration period,
                         std::function<void()> callback) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, initial_delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // This check also guards the division by `period` further down. It comes after the initial wait,
  // so the warning appears only once that delay has passed.
  if (period <= ActorScheduler::Duration::zero()) {
    log::warn(kLogTarget, "`period` must be non-zero.");
    co_return;
  }
  // The grid is anchored at the moment the first wait really ended, and later ticks are computed
  // from it, so callback time does not add up as drift.
  auto tick = boost::asio::steady_timer::clock_type::now();
  for (;;) {
    if (flag.is_cancelled()) co_return;
    callback();
    auto now = boost::asio::steady_timer::clock_type::now();
    tick += period;
    // With a period of 10, a tick now at 110 and the clock at 137, this adds 10 * (27 / 10 + 1) =
    // 30 and gives 140, the first grid point after now.
    if (tick <= now) tick += period * ((now - tick) / period + 1);  // skip the missed ticks
    timer.expires_at(tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

TimerScheduler::TimerScheduler(boost::asio::any_io_executor executor)
    : executor_(runtime::detail::base_executor(executor)) {}

CancelFlag TimerScheduler::schedule_once_task(Duration delay, Task<void> work) {
  CancelFlag flag;
  runtime::spawn_with_locals(executor_, runtime::TaskLocals{}, run_once(flag, delay, std::move(work))).detach();
  return flag;
}

CancelFlag TimerScheduler::schedule_repeating_task(Duration initial_delay, Duration period,
                                                    std::function<void()> callback) {
  CancelFlag flag;
  runtime::spawn_with_locals(executor_, runtime::TaskLocals{},
                             run_repeating(flag, initial_delay, period, std::move(callback)))
      .detach();
  return flag;
}

}  // namespace kelvo::actor
