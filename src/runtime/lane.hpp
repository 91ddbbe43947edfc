#pragma once
// A lane: jobs that all need one resource only one thread can hold at a time (guest calls and
// the interpreter lock), run one after another by whichever thread gets there first, so that
// a stream of them costs no thread switch and no hand-over of the resource per job.
//
// - A thread that finds the lane free takes it and runs its jobs itself, then every job queued
//   behind them meanwhile, until none is left (run_or_queue). One that finds it taken queues its
//   job and goes on; so does the thread in the lane itself (its job's task asking for the next
//   call). A thread that must not run jobs (a handler of an event loop) hands its job over
//   (submit): a pool thread takes the lane when it is free.
// - A job that has run for `overrun` while others wait behind it (it blocks) loses the lane:
//   the stall watch hands the queue to a pool thread, which takes the lane on, so a job waits
//   behind one that blocks for about `overrun` at most. Time spent waiting for the shared
//   resource (SharedWait) does not count: every job needs it, and more threads waiting for it
//   would let none run sooner. A job that is about to block knowingly gives the lane up at once
//   (give_up_here, called by runtime::BlockingWait).
// - Jobs start in the order they were queued, one at a time in the lane. A job that lost the
//   lane finishes on its own thread.
// - After fork() the child starts with a free lane and nothing queued (what was queued in the
//   parent is dropped, not run twice).
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/crossing_bounds.hpp"

namespace kelvo::runtime {

class Lane {
 public:
  using Job = BlockingPool::Job;
  struct Impl;

  struct Options {
    std::chrono::microseconds overrun = kLaneOverrun;
  };

  // `pool` takes the lane on when it is handed over and must outlive this.
  Lane(BlockingPool& pool, Options options);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `jobs` here, in order, when the lane is free, then what queues behind them; else
  // queues them. Returns once this thread is done with the lane (at once when it queued them).
  // A job that throws is contained.
  void run_or_queue(std::vector<Job> jobs);
  void run_or_queue(Job job);
  // Queues `job`; when the lane is free a pool thread takes it on.
  void submit(Job job);

  // Inside a job this thread runs in the lane: how many jobs wait behind it. Elsewhere 0.
  static std::size_t queued_behind() noexcept;
  // Whether this thread is in a lane now (inside one of its jobs).
  static bool in_lane() noexcept;
  // Inside a job this thread runs in the lane: gives the lane up now, handing what waits behind
  // to a pool thread; the rest of the job runs outside the lane. Elsewhere it does nothing.
  static void give_up_here();

  // While it lasts, the job this thread runs in a lane waits for the resource every job needs:
  // the time does not count toward the overrun. Elsewhere it does nothing.
  class SharedWait {
   public:
    SharedWait() noexcept;
    ~SharedWait();
    SharedWait(const SharedWait&) = delete;
    SharedWait& operator=(const SharedWait&) = delete;

   private:
    Impl* impl_;
  };

  // How often the lane was handed to the pool because a job overran (for tests).
  std::size_t handed_over() const;

 private:
  friend struct LaneForkReset;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
