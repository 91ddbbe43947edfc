#pragma once
// Awaiting blocking work from a task: the function runs on the blocking pool and the task
// resumes with its result, leaving the event threads free meanwhile.
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/forced_unwind.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

// Returns what `fn` returns; an exception of `fn` is rethrown in the awaiting task. Cancelling
// the task stops the wait (operation_aborted), not `fn`, whose result is then dropped.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn, BlockingPool& pool = BlockingPool::global()) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::variant<ValueOf<R>, std::exception_ptr>;
  auto [tx, rx] = oneshot::channel<Outcome>();
  pool.submit(BlockingPool::Job([fn = std::move(fn), tx = std::move(tx)]() mutable {
    Outcome out{std::in_place_index<1>, nullptr};
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.template emplace<0>();
      } else {
        out.template emplace<0>(fn());
      }
    } catch (...) {
      // A thread being ended goes on unwinding: the awaiting task learns it from the dropped
      // sender.
      if (caught_forced_unwind()) throw;
      out.template emplace<1>(std::current_exception());
    }
    (void)tx.send(std::move(out));
  }));
  auto got = co_await rx.recv();
  if (!got) throw boost::system::system_error(got.error());
  if (got->index() == 1) std::rethrow_exception(std::get<1>(*got));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*got));
}

}  // namespace kelvo::runtime
