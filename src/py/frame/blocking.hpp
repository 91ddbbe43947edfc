#pragma once
// Synchronous Python methods that wait for native work.
//
// The calling thread gives up the GIL and waits for the task to end. On the main thread the
// wait wakes every few tens of milliseconds to run Python's signal handlers: one that raises
// (Ctrl-C's KeyboardInterrupt) aborts the task, and the call raises that exception as soon as
// the task has unwound (which it does at its next wait; a synchronous guest method already
// running is left to finish on its own, its result dropped). The call always waits for the
// task to end, because the task may refer to the caller's arguments.
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py {

// Worker threads "kelvo-agents-py": the runtime synchronous methods block on.
runtime::Runtime& bindings_runtime();

// Requires the GIL. The task locals of a blocking call made from this thread: a copy of its
// contextvars context (and no event loop).
runtime::TaskLocals blocking_call_locals();

namespace detail {
// Requires the GIL, which it gives up while `ended(timeout)` waits (true once the task has
// ended). Returns with the GIL held; when a signal handler raised, calls `abort()`, waits
// for the end and throws PyErrorSet with that exception pending.
void wait_for_task(const std::function<bool(std::chrono::milliseconds)>& ended, const std::function<void()>& abort);
}  // namespace detail

namespace detail {
// A blocking call made by guest code on one of the engine's threads (a nested call): each one
// waits on a thread of its own, and another thread serves the call it waits for. The engine
// runs at most kGuestPoolThreadLimit such threads; a nested call past that raises
// RecursionError at once, naming the limit, instead of waiting for a thread that never comes.
// Requires the GIL; throws PyErrorSet.
class NestedBlockingCall {
 public:
  NestedBlockingCall();
  ~NestedBlockingCall();
  NestedBlockingCall(const NestedBlockingCall&) = delete;
  NestedBlockingCall& operator=(const NestedBlockingCall&) = delete;

 private:
  bool counted_ = false;
};
}  // namespace detail

// Requires the GIL, and a thread that drives no runtime (the caller checks: the task might
// need this very thread). Runs `task` on `rt` with `locals` and waits as described above.
template <class T>
runtime::JoinResult<T> run_blocking_call(runtime::Runtime& rt, runtime::TaskLocals locals, Task<T> task) {
  detail::NestedBlockingCall nested;
  std::optional<runtime::JoinHandle<T>> handle;
  {
    runtime::LocalsScope scope(std::move(locals));
    handle.emplace(runtime::spawn(rt, std::move(task)));
  }
  detail::wait_for_task([&](std::chrono::milliseconds timeout) { return handle->wait_blocking_for(timeout); },
                        [&] { handle->abort(); });
  return handle->join_blocking();
}

[[noreturn]] void raise_block_failure(const runtime::JoinError& error);

// Drives `task` to completion from a synchronous Python method on the bindings runtime
// (above). The task carries a copy of the caller's contextvars context (but no event loop).
// Refused (RuntimeError) on a thread that drives a runtime.
template <class T>
T block_on_bindings(Task<T> task) {
  if (runtime::Runtime::current() != nullptr) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  runtime::JoinResult<T> out = run_blocking_call(bindings_runtime(), blocking_call_locals(), std::move(task));
  if (!out) raise_block_failure(out.error());
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace kelvo::py
