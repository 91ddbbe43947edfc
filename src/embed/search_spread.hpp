#pragma once
// Whether an exhaustive scan of stored vectors runs on the calling thread alone or is spread
// over the other worker threads of the runtime it runs on, and over how many.
//
// A scan reads every stored vector once, so one thread is bound by its own share of memory
// bandwidth; spreading it over idle workers multiplies that share. Waking a worker costs
// tens of microseconds, so a scan is spread only when each thread gets at least
// min_bytes_per_thread of vectors: small collections never pay for the split. Spreading
// changes nothing in the results (see VectorColumn::score_spread).
//
// The asynchronous searches use SearchSpread::of(their executor), the synchronous ones
// SearchSpread::here(): the runtime the work runs on, up to as many threads as that runtime
// has workers and the process may run on (its CPU affinity). Synchronous code on a thread
// that is no runtime worker scans alone.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace kelvo::runtime {
class Runtime;
}

namespace kelvo::embed {

struct SearchSpread {
  // Where a worker's share of a scan starts to pay for waking it; measured in
  // bench/native/vector_search_bench.cpp (BM_SpreadThreshold).
  static constexpr std::size_t kMinBytesPerThread = std::size_t{2} << 20;

  runtime::Runtime* runtime = nullptr;  // whose workers help; null: see task_executor
  // Without a runtime: the executor of the task that scans, whose runtime is looked up only
  // for a scan large enough to spread. Must outlive the spread. Null: the caller alone.
  const boost::asio::any_io_executor* task_executor = nullptr;
  std::size_t max_threads = 0;  // the most threads, the caller included; 0: no limit of its own
  std::size_t min_bytes_per_thread = kMinBytesPerThread;

  // The runtime the calling thread works for, with the default limits; no runtime off one.
  static SearchSpread here() noexcept;
  // The runtime a task runs on, given the task's executor (which must outlive the spread),
  // with the default limits: a task whose first steps run on a thread of another kind (a
  // caller that started it in place) still gets its runtime's workers.
  static SearchSpread of(const boost::asio::any_io_executor& task_executor) noexcept;
  // The calling thread alone.
  static SearchSpread alone() noexcept { return {}; }

  // How many workers of which runtime should help a scan of `bytes` cut into `parts` parts;
  // no helpers means the calling thread scans alone.
  struct Helpers {
    runtime::Runtime* runtime = nullptr;
    std::size_t count = 0;
    explicit operator bool() const noexcept { return count != 0; }
  };
  Helpers helpers_for(std::size_t bytes, std::size_t parts) const noexcept;
};

}  // namespace kelvo::embed
