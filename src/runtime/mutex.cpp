/*
 * Keeps a locked flag and a queue of waiters under one briefly held std::mutex. Whoever sets the
 * flag gets a MutexGuard; unlock clears it only when nobody waits, otherwise the front waiter gets
 * a new guard and the flag stays set.
 */
#include "runtime/mutex.hpp"

namespace kelvo::runtime {

using Grant = boost::system::result<MutexGuard>;

void MutexGuard::unlock() noexcept {
  if (!st_) return;
  // Emptying st_ first makes a second unlock, or the destructor after it, do nothing.
  auto st = std::move(st_);
  std::shared_ptr<detail::Waiter<Grant>> next;
  {
    std::lock_guard lock(st->m);
    next = st->waiters.pop_front();
    if (!next) st->locked = false;  // otherwise ownership passes straight on
  }
  // Done after st->m is released, because a grant dropped unused runs its guard's unlock, which
  // takes that mutex again.
  if (next) next->wake(Grant(MutexGuard(st)));
}

Task<Grant> AsyncMutex::lock() {
  auto st = st_;
  {
    std::lock_guard lock(st->m);
    if (!st->locked && st->waiters.empty()) {
      st->locked = true;
      co_return MutexGuard(st);
    }
  }
  // Named, not a temporary: g++ 12 destroys closure temporaries of a co_await expression twice.
  auto ready = [s = st]() -> std::optional<Grant> {
    // Tested again because the lock may have been freed since the check above.
    if (!s->locked && s->waiters.empty()) {
      s->locked = true;
      return Grant(MutexGuard(s));
    }
    return std::nullopt;
  };
  co_return co_await detail::park<Grant>(st, st->m, st->waiters, std::move(ready));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(st_->m);
  if (st_->locked || !st_->waiters.empty()) return std::nullopt;
  st_->locked = true;
  return MutexGuard(st_);
}

Grant AsyncMutex::lock_blocking() {
  if (Runtime::current() != nullptr) return failed<Grant>(runtime_errc::blocking_on_runtime_thread);
  auto st = st_;
  return detail::park_blocking<Grant>(st->m, st->waiters, [&st]() -> std::optional<Grant> {
    if (!st->locked && st->waiters.empty()) {
      st->locked = true;
      return Grant(MutexGuard(st));
    }
    return std::nullopt;
  });
}

}  // namespace kelvo::runtime
