#pragma once
// The bridge between asyncio and the native runtimes.
//
// Python → native: an awaitable method spawns its native work on the bridge runtime and
// returns an asyncio future of the caller's running loop. The work carries that loop and a
// copy of the caller's contextvars context as task-local values, so guest coroutines it
// reaches run on the caller's loop, in the caller's context. Cancelling the future aborts
// the native task; a result arriving for a future already cancelled is dropped.
//
// Native → Python: native code hands a coroutine to the task's loop (or the thread's
// running loop) and awaits its outcome without the GIL.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "py/frame/error.hpp"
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
// event loop"). Spawns `work` on the bridge runtime and returns the asyncio future.
Ref spawn_awaitable(Task<CompletionPtr> work);

// The outcome of a Python coroutine awaited from native code: exactly one of the two is set.
struct PyOutcome {
  GuestRef value;
  GuestRef error;  // the exception object
  bool ok() const { return static_cast<bool>(value); }
};

// A coroutine handed to an event loop. Dropping it before it finished, or cancelling
// wait(), cancels the Python task.
class PendingCoroutine {
 public:
  // Requires the GIL. Runs `coro` on the task's loop with the task's context, else on the
  // running loop of this thread with a copy of the current context; with neither, fails
  // with asyncio's RuntimeError (throws PyErrorSet).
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
// the calling thread waits on the bindings runtime. Refused (RuntimeError) on a thread that
// drives a runtime.
template <class T>
T block_on_bindings(Task<T> task);

}  // namespace kelvo::py

#include "runtime/block_on.hpp"

namespace kelvo::py {

[[noreturn]] void raise_block_failure(const runtime::JoinError& error);

template <class T>
T block_on_bindings(Task<T> task) {
  if (runtime::Runtime::current() != nullptr) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  runtime::Runtime& rt = bindings_runtime();
  std::optional<runtime::JoinResult<T>> out;
  Py_BEGIN_ALLOW_THREADS
  out.emplace(runtime::block_on(rt, std::move(task)));
  Py_END_ALLOW_THREADS
  if (!*out) raise_block_failure(out->error());
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

}  // namespace kelvo::py
