/*
 * Decides how many runtime workers join a scan, running the cheap size test before it looks up a
 * runtime or asks for the usable CPUs.
 */
#include "embed/search_spread.hpp"

#include <algorithm>

#include "runtime/parallel_parts.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::embed {

SearchSpread SearchSpread::here() noexcept {
  SearchSpread s;
  s.runtime = runtime::Runtime::current();
  return s;
}

SearchSpread SearchSpread::of(const boost::asio::any_io_executor& task_executor) noexcept {
  SearchSpread s;
  s.task_executor = &task_executor;
  return s;
}

SearchSpread::Helpers SearchSpread::helpers_for(std::size_t bytes, std::size_t parts) const noexcept {
  // A configured minimum of 0 counts as 1, so the division below is defined.
  const std::size_t per_thread = std::max<std::size_t>(1, min_bytes_per_thread);
  // With the 2 MiB default, 5 MiB in at least two parts is worth 2 threads, hence one helper.
  std::size_t threads = std::min(bytes / per_thread, parts);  // how many threads the data is worth
  if (threads < 2) return {};
  runtime::Runtime* rt = runtime;
  if (rt == nullptr && task_executor != nullptr) rt = runtime::Runtime::owning(*task_executor);
  if (rt == nullptr || rt->is_single_threaded()) return {};
  threads = std::min<std::size_t>(threads, rt->worker_threads());
  if (max_threads != 0) threads = std::min(threads, max_threads);
  // Asked last: a system call, and only for scans large enough to spread.
  threads = std::min(threads, runtime::usable_cpus());
  if (threads < 2) return {};
  // The caller is one of the threads, so it is not counted as a helper.
  return Helpers{rt, threads - 1};
}

}  // namespace kelvo::embed
