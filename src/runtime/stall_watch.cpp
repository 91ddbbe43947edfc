#include "runtime/stall_watch.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"
#include "runtime/fork_quiet.hpp"

namespace kelvo::runtime {
namespace {

using Clock = StallWatch::Clock;

struct Entry {
  std::weak_ptr<StallWatch::Watched> watched;
  StallWatch::Watched* raw;  // for unwatch, which has no shared_ptr
  Clock::rep when;
};

struct WatchState {
  std::mutex m;
  std::vector<Entry> entries;
  int timer = -1;                // timerfd on CLOCK_MONOTONIC, the clock of steady_clock
  Clock::rep armed = 0;          // the time the timer is set to (0: disarmed)
  bool running = false;          // the watch thread exists
};

// Replaced in a forked child (the thread is gone there and the lock may be held); never freed.
WatchState* state = nullptr;
std::once_flag state_once;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "kelvo: the stall watch failed: %s (errno %d)\n", what, errno);
  std::abort();
}

// The timer is made with the state, so that the descriptor the watch keeps for the life of the
// process exists from the first runtime on, not from the first stall.
WatchState* new_state() {
  auto* st = new WatchState;
  st->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (st->timer < 0) fatal("timerfd_create");
  return st;
}

void forget_after_fork() {
  if (state != nullptr) ::close(state->timer);  // the parent's; no thread reads it here
  state = new_state();
}

WatchState& watch_state() {
  std::call_once(state_once, [] {
    state = new_state();
    on_fork_child(&forget_after_fork);
  });
  return *state;
}

// Under the lock: sets the timer to the earliest entry, or disarms it.
void rearm(WatchState& st) {
  Clock::rep next = 0;
  for (const Entry& e : st.entries) {
    if (next == 0 || e.when < next) next = e.when;
  }
  if (next == st.armed) return;
  itimerspec spec{};
  if (next != 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(next)).count();
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm
  }
  if (timerfd_settime(st.timer, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) fatal("timerfd_settime");
  st.armed = next;
}

void run_watch(WatchState* st) {
  pthread_setname_np(pthread_self(), "kelvo-watch");
  EngineThread engine(nullptr, true);
  for (;;) {
    std::uint64_t expirations;
    ssize_t got;
    int error = 0;
    {
      ForkQuiet waiting;
      got = ::read(st->timer, &expirations, sizeof expirations);
      error = errno;
    }
    if (got < 0 && error != EINTR && error != EAGAIN) {
      errno = error;
      fatal("read");
    }
    const Clock::time_point now = Clock::now();
    const Clock::rep now_rep = now.time_since_epoch().count();
    std::vector<std::shared_ptr<StallWatch::Watched>> due;
    {
      std::lock_guard lock(st->m);
      st->armed = 0;  // it fired
      std::erase_if(st->entries, [&](Entry& e) {
        if (e.when > now_rep) return false;
        if (auto w = e.watched.lock()) {
          w->watch_at_.store(0, std::memory_order_seq_cst);
          due.push_back(std::move(w));
        }
        return true;
      });
      rearm(*st);
    }
    for (auto& w : due) {
      std::optional<Clock::time_point> again;
      try {
        again = w->look(now);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "kelvo stall watch: look failed: %s\n", ex.what());
        again = now + kStallLookRetry;
      }
      if (again) StallWatch::watch(w, *again);
    }
  }
}

}  // namespace

void StallWatch::watch(const std::shared_ptr<Watched>& w, Clock::time_point when) {
  const Clock::rep at = std::max<Clock::rep>(when.time_since_epoch().count(), 1);
  const Clock::rep current = w->watch_at_.load(std::memory_order_seq_cst);
  if (current != 0 && current <= at) return;
  WatchState& st = watch_state();
  std::lock_guard lock(st.m);
  bool found = false;
  for (Entry& e : st.entries) {
    if (e.raw != w.get()) continue;
    found = true;
    if (at < e.when) e.when = at;
    w->watch_at_.store(e.when, std::memory_order_seq_cst);
  }
  if (!found) {
    st.entries.push_back(Entry{w, w.get(), at});
    w->watch_at_.store(at, std::memory_order_seq_cst);
  }
  rearm(st);
  if (!st.running) {
    st.running = true;
    announce_engine_thread();
    try {
      std::thread(&run_watch, &st).detach();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvo: failed to start the stall watch: %s\n", e.what());
      std::abort();
    }
  }
}

void StallWatch::prepare() { watch_state(); }

void StallWatch::unwatch(Watched& w) {
  if (w.watch_at_.load(std::memory_order_seq_cst) == 0) return;
  WatchState& st = watch_state();
  std::lock_guard lock(st.m);
  std::erase_if(st.entries, [&](const Entry& e) { return e.raw == &w; });
  w.watch_at_.store(0, std::memory_order_seq_cst);
  rearm(st);
}

}  // namespace kelvo::runtime
