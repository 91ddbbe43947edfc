#pragma once
// A runner thread in front of a BlockingPool, for short jobs that come one after another
// (guest calls): the runner takes queued jobs back to back on one thread, so that a stream of
// short jobs costs no thread switch per job. A monitor watches it, as a scheduler watches a
// processor stuck in a system call: once the runner's current job has run past
// `handoff_after` (it may be blocked in I/O), the jobs queued behind it, and every job
// submitted until it finishes, go to the pool, which starts threads as they are needed. So
// jobs that block still overlap, and a job that waits for one queued after it waits at most
// about twice `handoff_after` for it to start.
//
// Spinning is bounded: after a job the runner looks for the next one for at most `spin`
// before it sleeps, so that a caller who submits again within that time finds it awake (no
// futex wake-up). The monitor never spins; it ticks every `handoff_after` while the runner
// is awake, and sleeps while the runner sleeps and while a job that overran the threshold
// blocks (it has handed the queue off already: there is nothing to watch until the next job).
//
// Invariants:
// - Every submitted job runs exactly once: on the runner, or on the pool once handed off.
// - A job never waits behind a job that has run past `handoff_after` for longer than one
//   more tick of the monitor.
// - A runner ended inside a job (a forced unwind) hands what was queued to the pool; the
//   next submission starts another runner.
// - After fork() the child starts over with no runner, no monitor and no queued job (what was
//   queued in the parent is dropped, not run twice), as the pool does.
#include <chrono>
#include <memory>
#include <string>

#include "runtime/blocking_pool.hpp"

namespace kelvo::runtime {

class RunnerPool {
 public:
  using Job = BlockingPool::Job;
  struct Impl;

  struct Options {
    std::chrono::microseconds handoff_after{500};
    std::chrono::microseconds spin{50};
    // On the runner's thread, whenever it finds no job queued, before it looks on or sleeps:
    // a job may leave something held for the jobs queued behind it (the GIL), which must be
    // let go of before the runner waits. What it submits is run before the runner waits.
    void (*before_wait)() = nullptr;
  };

  // Where a submitted job went.
  enum class Placed {
    Runner,  // for the runner, with nothing queued ahead: it starts at once, or as soon as the
             // job the runner is in ends (which has not overrun the threshold)
    Queued,  // for the runner, behind queued jobs it has yet to start
    Pool,    // handed straight to the pool: the runner's current job overran the threshold
  };

  // The runner's and the monitor's threads are named `thread_name`; `pool` takes what the
  // runner hands off and must outlive this.
  RunnerPool(std::string thread_name, BlockingPool& pool, Options options);
  ~RunnerPool();
  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;

  // Runs `job` on the runner, or on the pool while the runner's current job has overrun the
  // threshold. A job that throws is contained (the exception is dropped).
  Placed submit(Job job);

  // While it lasts, the job this thread runs for a runner waits for something every job needs
  // (the interpreter lock): time spent so is not counted toward the hand-off threshold, since
  // handing the queue to the pool would let no job run sooner, only make more threads wait.
  // Elsewhere (not on a runner's thread) it does nothing. One at a time on a runner's thread.
  class SharedWait {
   public:
    SharedWait() noexcept;
    ~SharedWait();
    SharedWait(const SharedWait&) = delete;
    SharedWait& operator=(const SharedWait&) = delete;

   private:
    Impl* impl_;
  };

  // On a runner's thread: how many jobs are queued for it now, not counting the one it runs
  // (the monitor may still hand them to the pool). Elsewhere 0.
  static std::size_t queued_here() noexcept;
  // On a runner's thread: the job it runs has moved on to another piece of work (it resumes
  // another task), so the time it has run so far does not count toward the hand-off
  // threshold. Elsewhere it does nothing.
  static void note_progress() noexcept;

  // Jobs the monitor has handed to the pool so far, and how often it has woken (for tests and
  // benchmarks).
  std::size_t handed_off() const;
  std::size_t monitor_wakeups() const;

 private:
  friend struct RunnerForkReset;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
