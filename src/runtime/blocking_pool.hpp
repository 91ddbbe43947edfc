#pragma once
// A pool of threads for work that blocks (blocking transfers, file I/O, decoding, process
// waits, guest code), so that it never occupies an event thread. A job that finds no idle
// thread gets a new one, up to a limit, so that jobs waiting on other jobs (or left running
// by callers that gave up on them) never keep queued work from starting; past the limit jobs
// wait in order. Threads retire after sitting idle for a while. Plain threads only: no event
// loop here.
//
// After fork() the child has none of the pool's threads: each pool starts over empty there
// (what was queued in the parent is dropped, not run twice).
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "runtime/detail/move_only_job.hpp"

namespace kelvo::runtime {

class BlockingPool {
 public:
  // A move-only job.
  using Job = detail::MoveOnlyJob;

  // When to say that the pool grows beyond its usual size: a warning (log target `target`)
  // each time the thread count passes another multiple of `above`, and once at the limit.
  struct Warning {
    std::size_t above = 0;  // 0: never
    std::string target;
  };

  // The process-wide pool (threads named "kelvo-blocking"); never destroyed.
  static BlockingPool& global();

  BlockingPool(std::string thread_name, std::size_t max_threads);
  BlockingPool(std::string thread_name, std::size_t max_threads, Warning warning);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. A job that throws is contained (the exception is dropped).
  void submit(Job job);

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;

  struct Impl;

 private:
  friend struct PoolForkReset;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
