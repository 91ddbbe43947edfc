#pragma once
// A fair asynchronous mutex: the lock is handed to waiters in the order they asked for it.
// Holding it across a co_await is the point (unlike std::mutex); a cancelled lock() leaves the
// queue without taking the lock.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/system/result.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

class AsyncMutex;

class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : st_(std::move(o.st_)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  // Releases early (handing the lock to the next waiter, if any).
  void unlock() noexcept;

  struct State;

 private:
  friend class AsyncMutex;
  explicit MutexGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Granting the lock hands over a guard, so a grant whose waiter never resumes (its runtime
// went away) still releases the lock.
struct MutexGuard::State {
  std::mutex m;
  bool locked = false;
  detail::WaitList<boost::system::result<MutexGuard>> waiters;
};

class AsyncMutex {
 public:
  AsyncMutex() : st_(std::make_shared<MutexGuard::State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelled: operation_aborted, and the lock is not taken.
  Task<boost::system::result<MutexGuard>> lock();
  // The lock now, or nothing (also when others are already queued for it).
  std::optional<MutexGuard> try_lock();
  // The plain-thread lock. Refused on a runtime thread.
  boost::system::result<MutexGuard> lock_blocking();

 private:
  std::shared_ptr<MutexGuard::State> st_;
};

}  // namespace kelvo::runtime
