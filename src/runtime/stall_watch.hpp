#pragma once
// The stall watch: one thread for the process that steps in when work waits behind a thread
// that blocks (a runtime whose workers are all away in guest code, a lane whose current job
// overran). Asking it to look costs a timer setting, not a wake-up: the thread sleeps on a
// timer (timerfd) set to the earliest time asked for and wakes only when that time comes
// while something still asks to be looked at. With nothing stuck, it never wakes.
//
// Protocol for a watched object: make the state that may need a look visible first, then call
// watch(); call unwatch() once nothing can be stuck any more (a cheap no-op when not watched).
// look() runs on the watch thread and says when to look again, or nothing.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace kelvo::runtime {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  class Watched {
   public:
    virtual ~Watched() = default;
    // On the watch thread, under no lock of the watch's: acts on what is stuck now and says
    // when to look again.
    virtual std::optional<Clock::time_point> look(Clock::time_point now) = 0;

    // The watch's own record of when it will look at this object (0: not watched): not for
    // the watched object's use.
    std::atomic<Clock::rep> watch_at_{0};
  };

  // Any thread, under no lock that look() takes. Has `w` looked at at `when` or soon after;
  // an earlier time already asked for stands. Failing to start the watch thread is fatal.
  static void watch(const std::shared_ptr<Watched>& w, Clock::time_point when);
  // Any thread: `w` needs no look any more (a look already under way may still happen).
  static void unwatch(Watched& w);
  // Makes the watch's timer now (a runtime or lane that may call for it is being made), so that
  // the process's descriptors do not change later, at the first stall.
  static void prepare();
};

}  // namespace kelvo::runtime
