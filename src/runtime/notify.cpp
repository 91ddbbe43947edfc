/*
 * Pairs notifications with waits through a waiter queue and a permit flag, both changed by the
 * notifiers under one mutex. Both kinds of wait pass park a callback that tries the permit, and
 * waiters are woken after the mutex is released.
 */
#include "runtime/notify.hpp"

#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::runtime {

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::shared_ptr<detail::Waiter<detail::Wake>> w;
  {
    std::lock_guard lock(st_->m);
    w = st_->waiters.pop_front();
    // A flag, not a count: three calls with nobody waiting let one later wait through, and the
    // wait after that parks.
    if (!w) st_->permit = true;
  }
  if (w) w->wake(detail::Wake{});
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<detail::Waiter<detail::Wake>>> all;
  {
    std::lock_guard lock(st_->m);
    all = st_->waiters.take_all();
  }
  detail::wake_all(all, [] { return detail::Wake{}; });
}

Task<boost::system::result<void>> Notify::notified() {
  auto st = st_;
  detail::Wake w = co_await detail::park<detail::Wake>(st, st->m, st->waiters, [s = st.get()]() -> std::optional<detail::Wake> {
    if (s->permit) {
      // Taking the permit in the callback that finds it keeps one permit from completing two
      // waits.
      s->permit = false;
      return detail::Wake{};
    }
    return std::nullopt;
  });
  if (w.ec) co_return failed<boost::system::result<void>>(w.ec);
  co_return boost::system::result<void>();
}

boost::system::result<void> Notify::wait_blocking() {
  if (Runtime::current() != nullptr) return failed<boost::system::result<void>>(runtime_errc::blocking_on_runtime_thread);
  auto st = st_;
  detail::park_blocking<detail::Wake>(st->m, st->waiters, [s = st.get()]() -> std::optional<detail::Wake> {
    if (s->permit) {
      s->permit = false;
      return detail::Wake{};
    }
    return std::nullopt;
  });
  return {};
}

}  // namespace kelvo::runtime
