#include "py/frame/coroutine_handoff.hpp"

#include <atomic>
#include <mutex>

#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/loop_waker.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py {

using bridge::asyncio_fns;
using bridge::bound_function;
using bridge::call_method;
using bridge::call_quietly;
using bridge::capsule_state;
using bridge::fetch_exception;
using bridge::strongly;
using bridge::weakly;

struct CoroutineHandoff::State {
  std::mutex m;
  // Weak references (or, for an object that takes none, the object): the task holds its done
  // callback, which holds this state, and a cycle through native code is one the collector
  // cannot see, so a strong one would keep a task of a loop closed without cancelling it, and
  // the loop with it, for ever.
  GuestRef task;               // the loop's task once started through the waker
  GuestRef concurrent_future;  // run_coroutine_threadsafe's future, for loops without a waker
  GuestRef loop;  // until the coroutine is handed over: a task of the loop holds it from then on
  std::shared_ptr<LoopWaker> waker;
  OnDone on_done;  // taken by whoever ends the handoff
  bool started = false;
  bool cancelled = false;
  bool finished = false;
};

namespace {

using HandoffState = CoroutineHandoff::State;

// Ends a handoff whose task will never run or has ended: calls its OnDone once. GIL held.
// Neither a value nor an exception: the task was destroyed before it ended.
void finish_handoff(HandoffState& st, PyObject* value, PyObject* exception) {
  CoroutineHandoff::OnDone on_done;
  {
    std::lock_guard lock(st.m);
    if (st.finished) return;
    st.finished = true;
    on_done = std::move(st.on_done);
  }
  if (on_done) on_done(value, exception);
}

// What the done callback holds. Freed without having been called, it means the task was
// destroyed unfinished (its loop closed without cancelling it, and nothing holds it any more):
// the handoff ends then, with neither value nor exception.
struct DoneCallback {
  explicit DoneCallback(std::shared_ptr<HandoffState> state) : st(std::move(state)) {}
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { finish_handoff(*st, nullptr, nullptr); }  // nothing left when it fired
  std::shared_ptr<HandoffState> st;
};

// Task or concurrent-future done callback, on the loop's thread.
PyObject* on_coroutine_done(PyObject* cap, PyObject* fut) {
  return guard(
      [&]() -> PyObject* {
        auto& st = *capsule_state<DoneCallback>(cap).st;
        Ref cancelled = call_method(fut, "cancelled");
        if (PyObject_IsTrue(cancelled.get())) {
          Ref exc = check(PyObject_CallNoArgs(asyncio_fns().cancelled_error.get()));
          finish_handoff(st, nullptr, exc.get());
          Py_RETURN_NONE;
        }
        Ref exc = call_method(fut, "exception");
        if (exc.get() != Py_None) {
          finish_handoff(st, nullptr, exc.get());
        } else {
          Ref value = call_method(fut, "result");
          finish_handoff(st, value.get(), nullptr);
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef coroutine_done_def = {"_kelvo_coroutine_done", reinterpret_cast<PyCFunction>(&on_coroutine_done), METH_O,
                                  nullptr};

// A coroutine handed over through the waker, started by the loop's thread as a task of the
// loop, in its own copy of the caller's context, as a task created inside it would be.
class CoroutineStart final : public LoopWork {
 public:
  CoroutineStart(GuestRef coro, GuestRef context, std::shared_ptr<HandoffState> state,
                 std::shared_ptr<std::atomic<bool>> task_cancelled)
      : coro_(std::move(coro)),
        context_(std::move(context)),
        state_(std::move(state)),
        task_cancelled_(std::move(task_cancelled)) {}

  void run() override {
    auto& st = *state_;
    {
      std::lock_guard lock(st.m);
      if (st.cancelled || st.finished) {
        call_quietly(coro_.get(), "close");  // no "never awaited" warning
        return;
      }
    }
    if (task_cancelled_ && task_cancelled_->load(std::memory_order_acquire)) {
      // The awaitable was cancelled before its cancellation reached the native task.
      call_quietly(coro_.get(), "close");
      Ref exc = check(PyObject_CallNoArgs(asyncio_fns().cancelled_error.get()));
      finish_handoff(st, nullptr, exc.get());
      return;
    }
    try {
      Ref create = check(PyObject_GetAttrString(st.loop.get(), "create_task"));
      Ref args = check(PyTuple_Pack(1, coro_.get()));
      Ref context = check(PyObject_CallMethod(context_.get(), "copy", nullptr));
      Ref kwargs = check(Py_BuildValue("{s:O}", "context", context.get()));
      Ref task = check(PyObject_Call(create.get(), args.get(), kwargs.get()));
      Ref callback = bound_function(&coroutine_done_def, std::make_shared<DoneCallback>(state_));
      Ref added = check(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get()));
      bool cancel_now;
      {
        std::lock_guard lock(st.m);
        st.task = weakly(task.get());
        st.started = true;
        cancel_now = st.cancelled;
      }
      st.loop = GuestRef();  // the task has it; the handoff needs it no more
      if (cancel_now) call_quietly(task.get(), "cancel");
    } catch (const PyErrorSet&) {
      Ref exc = fetch_exception();
      call_quietly(coro_.get(), "close");
      st.loop = GuestRef();
      finish_handoff(st, nullptr, exc.get());
    }
  }

  // The loop closed before starting it.
  void drop() override {
    call_quietly(coro_.get(), "close");
    PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", "Event loop is closed");
    if (exc == nullptr) {
      PyErr_Clear();
      return;
    }
    finish_handoff(*state_, nullptr, exc);
    Py_DECREF(exc);
  }

 private:
  GuestRef coro_;
  GuestRef context_;
  std::shared_ptr<HandoffState> state_;
  std::shared_ptr<std::atomic<bool>> task_cancelled_;  // the awaitable's flag, when there is one
};

// Tasks are not thread-safe: the loop's own thread cancels a started one.
class CancelStarted final : public LoopWork {
 public:
  explicit CancelStarted(std::shared_ptr<HandoffState> state) : state_(std::move(state)) {}
  void run() override {
    GuestRef kept;
    {
      std::lock_guard lock(state_->m);
      if (state_->finished) return;
      kept = state_->task;
    }
    if (Ref task = strongly(kept)) call_quietly(task.get(), "cancel");
  }

 private:
  std::shared_ptr<HandoffState> state_;
};

bool loop_is_closed(PyObject* loop) {
  Ref closed = call_method(loop, "is_closed");
  return PyObject_IsTrue(closed.get()) == 1;
}

[[noreturn]] void raise_loop_closed(PyObject* coro) {
  call_quietly(coro, "close");
  raise(PyExc_RuntimeError, "Event loop is closed");
}

}  // namespace

std::shared_ptr<CoroutineHandoff> CoroutineHandoff::start(PyObject* coro, OnDone on_done) {
  const bridge::AsyncioFns& fns = asyncio_fns();
  Ref loop, context;
  const runtime::TaskLocals& locals = runtime::current_locals();
  auto task_loop = locals.get(kTaskLoop);
  auto task_context = locals.get(kTaskContext);
  try {
    if (task_loop && task_context) {
      // The task names its loop weakly: one that is gone is as closed as it gets.
      loop = strongly(*task_loop);
      if (!loop) raise_loop_closed(coro);
      context = task_context->ref();
    } else {
      loop = check(PyObject_CallNoArgs(fns.get_running_loop.get()));
      context = check(PyObject_CallNoArgs(fns.copy_context.get()));
    }
  } catch (const PyErrorSet&) {
    call_quietly(coro, "close");
    throw;
  }
  if (loop_is_closed(loop.get())) raise_loop_closed(coro);
  auto st = std::make_shared<State>();
  st->loop = GuestRef(loop);
  st->on_done = std::move(on_done);
  if (auto waker = LoopWaker::existing(loop.get())) {
    // The loop already watches our eventfd: hand the coroutine over there, cheaper than
    // run_coroutine_threadsafe's chain of futures.
    st->waker = waker;
    if (!waker->push(std::make_unique<CoroutineStart>(GuestRef(coro), GuestRef(context), st,
                                                      locals.get(kTaskCancelled))))
      raise_loop_closed(coro);
    return std::make_shared<CoroutineHandoff>(std::move(st));
  }
  // Scheduling from inside the context makes the loop's task run in (a copy of) it.
  Ref cfut = Ref::steal(PyObject_CallMethod(context.get(), "run", "OOO", fns.run_coroutine_threadsafe.get(), coro,
                                            loop.get()));
  if (!cfut) {
    call_quietly(coro, "close");
    rethrow_pending();
  }
  Ref callback = bound_function(&coroutine_done_def, std::make_shared<DoneCallback>(st));
  {
    std::lock_guard lock(st->m);
    st->concurrent_future = weakly(cfut.get());
    st->started = true;
  }
  st->loop = GuestRef();  // handed over; the handoff needs it no more
  Ref added = check(PyObject_CallMethod(cfut.get(), "add_done_callback", "O", callback.get()));
  return std::make_shared<CoroutineHandoff>(std::move(st));
}

void CoroutineHandoff::cancel() {
  auto& st = *st_;
  std::shared_ptr<LoopWaker> waker;
  GuestRef cfut;
  {
    std::lock_guard lock(st.m);
    if (st.finished || st.cancelled) return;
    st.cancelled = true;  // a start still queued is dropped by the loop
    waker = st.waker;
    if (!st.started) return;
    cfut = st.concurrent_future;
  }
  try {
    if (waker) {
      (void)waker->push(std::make_unique<CancelStarted>(st_));
    } else if (cfut && interpreter_alive()) {
      WithGil gil;
      if (Ref fut = strongly(cfut)) call_quietly(fut.get(), "cancel");
    }
  } catch (const InterpreterClosing&) {
    // Nothing is left to cancel.
  } catch (const std::bad_alloc&) {
    // Out of memory: the task runs to its end and its result is dropped.
  }
}

}  // namespace kelvo::py
