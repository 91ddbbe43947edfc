#pragma once
// Living through fork(). The child of a multi-threaded process has only the thread that
// forked: none of the runtimes' or pools' threads, and any lock one of them held stays held.
// So the child sets the process-wide runtimes and pools aside (leaked, never touched again)
// and starts new ones on first use; every component that keeps such state registers a reset.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo::runtime {

// Runs `reset` in the child right after fork(), before fork returns there, after the resets
// registered before it. It must only drop or replace state: no thread, no lock the parent
// could have held, no waiting.
void on_fork_child(void (*reset)());

// Runs `prepare` in the forking thread right before fork(). It may wait, briefly and with a
// bound, for a thread of ours to leave a state the child must not inherit (sanitizer builds'
// allocators have no fork handlers: a thread caught inside one leaves it locked in the child).
void on_fork_prepare(void (*prepare)());

// How long a `prepare` waits at most for threads of ours to reach a quiet point. Idle
// threads get there within a millisecond; on a machine loaded far past its cores a wake-up
// can take tens of milliseconds, and a thread left short of it may be preempted inside a lock
// the child then finds held. Only a thread stuck in a job makes a fork wait this long.
inline constexpr std::chrono::milliseconds kForkQuietBound{200};

// Runs `resume` in the parent right after fork() returns there: it lets go of what a
// `prepare` held.
void on_fork_parent(void (*resume)());

// The objects of one kind alive in this process, whose state a forked child replaces: in the
// child, `Reset::reset(T*)` runs for each (see on_fork_child for what it may do). Register an
// object in its constructor and remove it in its destructor.
// `Reset::prepare(T*)`, when Reset has it, runs for each right before a fork.
template <class T, class Reset>
class ForkRegistry {
 public:
  static void add(T* object) {
    static const bool registered = [] {
      on_fork_child(&reset_all);
      if constexpr (requires(T* t) { Reset::prepare(t); }) on_fork_prepare(&prepare_all);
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
  static void prepare_all() {
    std::lock_guard lock(*mutex());
    for (T* object : objects()) Reset::prepare(object);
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

}  // namespace kelvo::runtime
