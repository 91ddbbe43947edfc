#pragma once
// Living through fork(). The child of a multi-threaded process has only the thread that
// forked: none of the runtimes' or pools' threads, and any lock one of them held stays held.
// So the child sets the process-wide runtimes and pools aside (leaked, never touched again)
// and starts new ones on first use; every component that keeps such state registers a reset.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/crossing_bounds.hpp"
#include "runtime/error.hpp"

namespace kelvo::runtime {

// Runs `prepare` in the forking thread right before fork() (the last registered first), then
// `parent` in the parent or `child` in the child right after it, before fork returns there (in
// the order registered). Any may be null.
// - `prepare` may wait, briefly and with a bound (kForkQuietBound, crossing_bounds.hpp), for a
//   thread of ours to leave a state the child must not inherit (sanitizer builds' allocators
//   have no fork handlers: a thread caught inside one leaves it locked in the child); `parent`
//   lets go of what it held.
// - `child` must only drop or replace state: no thread, no lock the parent could have held, no
//   waiting.
// Handlers registered while a fork is being prepared (by another thread, or by a prepare) have
// their `child` run in that fork's child, since what it resets may be there already; their
// `prepare` and `parent` run from the next fork on, together.
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Runs `reset` in a forked child (on_fork).
inline void on_fork_child(void (*reset)()) { on_fork(nullptr, nullptr, reset); }

// The objects of one kind alive in this process, whose state a forked child replaces: in the
// child, `Reset::reset(T*)` runs for each (see on_fork_child for what it may do). Register an
// object in its constructor and remove it in its destructor.
template <class T, class Reset>
class ForkRegistry {
 public:
  static void add(T* object) {
    static const bool registered = [] {
      on_fork_child(&reset_all);
      return true;
    }();
    (void)registered;
    std::lock_guard lock(*mutex());
    objects().push_back(object);
  }
  static void remove(T* object) {
    std::lock_guard lock(*mutex());
    std::erase(objects(), object);
  }

 private:
  static std::mutex*& mutex() {
    static auto* m = new std::mutex;  // replaced in a forked child; never freed
    return m;
  }
  static std::vector<T*>& objects() {
    static auto* all = new std::vector<T*>;
    return *all;
  }
  static void reset_all() {
    mutex() = new std::mutex;  // the parent's may be held
    for (T* object : objects()) Reset::reset(object);
  }
};

// For a `Reset::reset` in the child: sets `impl` aside for good (leaked: its lock may be held,
// its threads are gone, its queued work belongs to the parent) and puts a fresh one in its
// place, with what `keep(old, fresh)` copies over (the settings it was made with).
template <class Impl, class Keep>
void start_over(std::shared_ptr<Impl>& impl, Keep keep) {
  const Impl& old = **new std::shared_ptr<Impl>(std::move(impl));  // never freed
  impl = std::make_shared<Impl>();
  keep(old, *impl);
}

// How many forks separate this process from the one that loaded the library (0 there).
std::uint64_t fork_generation() noexcept;

// Remembers the process an object was made in. A child of fork() has none of the parent's
// tasks: an object whose queues a task of the parent feeds or drains (a session's reader and
// writer) would wait for ever there, so it refuses instead. Copies remember the same process.
class ForkStamp {
 public:
  ForkStamp() = default;
  ForkStamp(const ForkStamp& o) noexcept : generation_(o.generation_), refused_(o.refused_.load()) {}
  ForkStamp& operator=(const ForkStamp& o) noexcept {
    generation_ = o.generation_;
    refused_.store(o.refused_.load());
    return *this;
  }

  // True in a child of fork().
  bool forked_away() const noexcept { return generation_ != fork_generation(); }

  // A read, in a child, of a queue that tasks of the parent fed, where nothing more can come:
  // an item queued before the fork; else `refusal` the first time; else nothing, as at the end
  // of the queue (also when the queue had already ended).
  template <class Receiver, class T>
  std::optional<T> left_over(Receiver& rx, T refusal) {
    auto got = rx.try_recv();
    if (got) return std::optional<T>(std::move(*got));
    if (got.error() == runtime_errc::closed || refused_.exchange(true)) return std::nullopt;
    return std::optional<T>(std::move(refusal));
  }

 private:
  std::uint64_t generation_ = fork_generation();
  std::atomic<bool> refused_{false};
};

}  // namespace kelvo::runtime
