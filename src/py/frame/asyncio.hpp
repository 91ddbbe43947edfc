#pragma once
// The bridge between asyncio and the native runtimes.
//
// Python → native: an awaitable method starts its native work as a task of the bridge
// runtime, carrying the caller's running loop and a copy of the caller's contextvars context
// as task-local values, so guest code it reaches runs on the caller's loop, in the caller's
// context. The task's first steps run at once on the calling thread (without the GIL), up to
// its first wait for something not ready: work that finishes there hands back a future that
// is already done, with no thread woken. Otherwise its later steps run on bridge workers (or
// on the thread that finished what it waited for, see runtime/locals_executor.hpp), and the
// result reaches the loop through the loop's waker. Cancelling the future aborts the task;
// a result arriving for a future already cancelled is dropped.
//
// Native → Python: native code hands a coroutine to the task's loop (or the thread's running
// loop) and learns its outcome on that loop's thread (CoroutineHandoff), or awaits it without
// the GIL (PendingCoroutine).
//
// Invariants:
// - Workers never need the GIL to finish an awaitable or to start or cancel a coroutine on a
//   loop that has a waker: they queue the request and signal the loop's eventfd; the loop's
//   thread does the Python part while it runs anyway.
// - A waker whose loop has closed takes nothing more: deliveries are dropped, coroutine
//   starts fail with RuntimeError "Event loop is closed"; what was queued is released.
// - No native mutex of this file is held while Python code runs or while the GIL is taken.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/ref.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py {

// Worker threads "kelvo-asyncio": runs the native side of every awaitable method.
runtime::Runtime& bridge_runtime();
// Worker threads "kelvo-agents-py": the runtime synchronous methods block on.
runtime::Runtime& bindings_runtime();

// The task-local event loop and context of work started from Python.
extern const runtime::TaskLocal<GuestRef> kTaskLoop;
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

// A coroutine handed from native code to an event loop, run there as a task.
class CoroutineHandoff {
 public:
  // Called once, on the loop's thread with the GIL held, when the task ended: exactly one of
  // `value` and `exception` is set (a cancelled task gives CancelledError). Never called for
  // a handoff cancelled before its task was started.
  using OnDone = std::function<void(PyObject* value, PyObject* exception)>;

  // Requires the GIL. Runs `coro` on the task's loop with a copy of the task's context, else
  // on the running loop of this thread with a copy of the current context. With neither,
  // or when the loop is closed, throws PyErrorSet with asyncio's RuntimeError; `coro` is
  // then closed, so that it never warns that it was not awaited.
  static std::shared_ptr<CoroutineHandoff> start(PyObject* coro, OnDone on_done);

  // Any thread, with or without the GIL: cancels the Python task, or drops the start when it
  // is still queued. Does nothing once the task has ended.
  void cancel() noexcept;

  struct State;
  explicit CoroutineHandoff(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// The outcome of a Python coroutine awaited from native code: exactly one of the two is set.
struct PyOutcome {
  GuestRef value;
  GuestRef error;  // the exception object
  bool ok() const { return static_cast<bool>(value); }
};

// A coroutine handed to an event loop and awaited natively. Dropping it before it finished,
// or cancelling wait(), cancels the Python task.
class PendingCoroutine {
 public:
  // As CoroutineHandoff::start.
  static PendingCoroutine schedule(PyObject* coro);

  PendingCoroutine(PendingCoroutine&&) noexcept = default;
  PendingCoroutine& operator=(PendingCoroutine&&) noexcept = default;
  ~PendingCoroutine();

  // Awaits the outcome without the GIL. Cancelled while waiting: the Python task is
  // cancelled and the wait ends with operation_aborted thrown.
  Task<PyOutcome> wait();

  struct State;

 private:
  explicit PendingCoroutine(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Drives `task` to completion from a synchronous Python method: the GIL is released while
// the calling thread waits on the bindings runtime. The task carries a copy of the caller's
// contextvars context (but no event loop). Refused (RuntimeError) on a thread that drives a
// runtime.
template <class T>
T block_on_bindings(Task<T> task);

}  // namespace kelvo::py

#include "runtime/block_on.hpp"

namespace kelvo::py {

[[noreturn]] void raise_block_failure(const runtime::JoinError& error);
// Requires the GIL. The task locals of a blocking call made from this thread.
runtime::TaskLocals blocking_call_locals();

template <class T>
T block_on_bindings(Task<T> task) {
  if (runtime::Runtime::current() != nullptr) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  runtime::Runtime& rt = bindings_runtime();
  std::optional<runtime::JoinResult<T>> out;
  {
    runtime::LocalsScope locals(blocking_call_locals());
    WithoutGil nogil;
    out.emplace(runtime::block_on(rt, std::move(task)));
  }
  if (!*out) raise_block_failure(out->error());
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

}  // namespace kelvo::py
