/*
 * Peels off the layers that start_task builds, a strand over a LocalsExecutor over the base, to
 * recover the base, task id or locals.
 */
#include "runtime/spawn.hpp"

#include <atomic>

namespace kelvo::runtime::detail {

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  // Counting starts at 1 because task_of returns 0 for no task.
  return next.fetch_add(1, std::memory_order_relaxed);
}

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
  // Left on the parent's strand, a child could never overlap its parent.
  if (auto* s = ex.target<TaskExecutor>()) return s->get_inner_executor().get_inner_executor();
  if (auto* l = ex.target<LocalsExecutor>()) return l->get_inner_executor();
  return ex;
}

std::uint64_t task_of(const boost::asio::any_io_executor& ex) noexcept {
  if (auto* s = ex.target<TaskExecutor>()) return s->get_inner_executor().task();
  if (auto* l = ex.target<LocalsExecutor>()) return l->task();
  return 0;
}

TaskLocals locals_of(const boost::asio::any_io_executor& ex) {
  if (auto* s = ex.target<TaskExecutor>()) return s->get_inner_executor().locals();
  if (auto* l = ex.target<LocalsExecutor>()) return l->locals();
  return current_locals();
}

}  // namespace kelvo::runtime::detail
