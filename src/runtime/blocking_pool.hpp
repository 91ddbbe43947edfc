#pragma once
// A pool of threads for work that blocks (blocking transfers, file I/O, decoding, process
// waits), so that it never occupies an event thread. Threads are started on demand up to a
// limit and retire after sitting idle for a while. Plain threads only: no event loop here.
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

  // The process-wide pool (threads named "kelvo-blocking"); never destroyed.
  static BlockingPool& global();

  BlockingPool(std::string thread_name, std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. A job that throws is contained (the exception is dropped).
  void submit(Job job);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
