#pragma once
// Running a task to completion from synchronous code.
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "core/forced_unwind.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

// Runs `task` on `rt` (carrying the calling thread's task locals) and blocks the calling
// thread until it ends. A single-threaded runtime is driven by the calling thread meanwhile.
// Refused at once, with blocking_on_runtime_thread, on a thread that drives any runtime: the
// thread might be the one the task needs.
template <class T>
JoinResult<T> block_on(Runtime& rt, Task<T> task) {
  if (Runtime::current() != nullptr) return failed<JoinResult<T>>(JoinError(runtime_errc::blocking_on_runtime_thread, 0));
  auto handle = spawn(rt, std::move(task));
  if (rt.is_single_threaded()) {
    detail::DrivingScope driving(&rt);
    auto& ctx = rt.context();
    ctx.restart();
    while (!handle.is_finished()) {
      try {
        if (ctx.run_one() == 0) break;
      } catch (...) {
        if (caught_forced_unwind()) throw;
        // A raw handler of foreign code threw; the task itself never does.
      }
    }
    if (!handle.is_finished()) return failed<JoinResult<T>>(JoinError(runtime_errc::cancelled, handle.id()));
  }
  return handle.join_blocking_unchecked();
}

}  // namespace kelvo::runtime
