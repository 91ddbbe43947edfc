#pragma once
// The bridge between asyncio and the native runtimes.
//
// Python → native: an awaitable method starts its native work as a task of the bridge
// runtime, carrying the caller's running loop and a copy of the caller's contextvars context
// as task-local values, so guest code it reaches runs on the caller's loop, in the caller's
// context (spawn_awaitable, awaitable.cpp). Its steps run on bridge workers (or on the thread
// that finished what it waited for, see runtime/locals_executor.hpp), never on the loop's
// thread, and the result reaches the loop through the loop's waker (loop_waker.hpp).
// Cancelling the future aborts the task; a result arriving for a future already cancelled is
// dropped.
//
// Native → Python: native code hands a coroutine to the task's loop (or the thread's running
// loop) and learns its outcome on that loop's thread (coroutine_handoff.hpp).
//
// Synchronous methods block on the bindings runtime (blocking.hpp).
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "py/frame/blocking.hpp"
#include "py/frame/coroutine_handoff.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/ref.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py {

// Worker threads "kelvo-asyncio": runs the native side of every awaitable method.
runtime::Runtime& bridge_runtime();

// The task-local event loop and context of work started from Python. The loop is held weakly
// (loop_local): work in flight never keeps a loop alive, and a loop that is gone is a closed one.
extern const runtime::TaskLocal<GuestRef> kTaskLoop;
// Requires the GIL. The value of kTaskLoop for `loop`; every value made for one loop while an
// earlier one lives is the same object, so two tasks' loops compare by address.
std::shared_ptr<GuestRef> loop_local(PyObject* loop);
extern const runtime::TaskLocal<GuestRef> kTaskContext;
// Set (on the loop's thread) the moment the Python awaitable is cancelled, before the abort
// reaches the native task: work it started that has not begun checks it and never begins.
extern const runtime::TaskLocal<std::atomic<bool>> kTaskCancelled;
// True when the task's awaitable has been cancelled.
bool task_cancelled(const runtime::TaskLocals& locals) noexcept;

// Produces the Python result of finished native work; runs with the GIL held and may throw
// PyErrorSet (the exception is then set on the future).
class Completion {
 public:
  virtual ~Completion() = default;
  virtual Ref make() = 0;
};
using CompletionPtr = std::unique_ptr<Completion>;

template <class Fn>
CompletionPtr completion(Fn fn) {
  struct Impl final : Completion {
    explicit Impl(Fn f) : fn(std::move(f)) {}
    Ref make() override { return fn(); }
    Fn fn;
  };
  return std::make_unique<Impl>(std::move(fn));
}

// Requires the GIL and a running event loop on this thread (else RuntimeError "no running
// event loop"). Starts `work` on the bridge runtime and returns the asyncio future.
Ref spawn_awaitable(Task<CompletionPtr> work);

}  // namespace kelvo::py
