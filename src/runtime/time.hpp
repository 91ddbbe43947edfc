#pragma once
// Waiting for time to pass, and bounding a task by a deadline.
#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include "runtime/error.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

// `ms` milliseconds as a timer duration, saturating at the longest one. A pause or a limit can
// be any 64-bit number of milliseconds (a service's Retry-After, a caller's timeout), and the
// clock's nanoseconds overflow from about 292 years, which would turn centuries into no wait
// at all. A timer set that far out saturates its expiry in turn.
constexpr std::chrono::steady_clock::duration saturating_ms(std::uint64_t ms) noexcept {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto longest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  if (ms >= longest) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// Completes after `d`. Cancelling the task unwinds it from here with operation_aborted, as
// every Asio wait does.
inline Task<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The task's value, or timed_out when `d` elapses first (the task is then cancelled and
// awaited). Exceptions of the task propagate.
template <class T, class Rep, class Period>
Task<boost::system::result<T>> timeout(std::chrono::duration<Rep, Period> d, Task<T> task) {
  auto outcome = co_await select(std::move(task),
                                 sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)));
  if (outcome.index() == 1) co_return failed<boost::system::result<T>>(runtime_errc::timed_out);
  if constexpr (std::is_void_v<T>)
    co_return boost::system::result<void>();
  else
    co_return boost::system::result<T>(boost::system::in_place_value, std::move(std::get<0>(outcome)));
}

}  // namespace kelvo::runtime
