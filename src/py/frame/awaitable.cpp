// Python → native: the awaitable of an awaitable method (asyncio.hpp, spawn_awaitable).
//
// The native work runs as a task of the bridge runtime, started on one of its workers: no
// step of it runs on the calling thread, which is an asyncio loop's and must never wait for
// a synchronous guest interface that a step may reach (the guest may need that very loop).
// The calling thread only looks, for a bounded time and without the GIL, whether the work
// finishes at once; work that does settles the future before it is returned. Otherwise the
// outcome reaches the loop through its waker (loop_waker.hpp), or through
// call_soon_threadsafe for a loop that cannot have one. Cancelling the future aborts the
// task; an outcome arriving for a future already done is dropped.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"
#include "py/frame/loop_waker.hpp"
#include "runtime/spawn.hpp"
#include "runtime/spin.hpp"

namespace kelvo::py {
namespace {

using bridge::asyncio_fns;
using bridge::bound_function;
using bridge::call_method;
using bridge::capsule_state;
using bridge::fetch_exception;

// Builds the Python outcome of finished work: (is_error, value or exception). GIL held.
std::pair<bool, Ref> make_outcome(CompletionPtr& completion, const std::string& failure) {
  try {
    if (completion) return {false, completion->make()};
    set_panic(failure);
    throw PyErrorSet{};
  } catch (...) {
    if (caught_forced_unwind()) throw;
    translate_current_exception();
    return {true, fetch_exception()};
  }
}

// fut.set_result(value) or fut.set_exception(value); a new reference, or null with the error
// set. The value is passed as the one argument, never spread: PyObject_CallMethod's "O" format
// would take a tuple result for the argument list. GIL held.
PyObject* call_outcome_setter(PyObject* fut, bool is_error, PyObject* value) {
  PyObject* name = PyUnicode_InternFromString(is_error ? "set_exception" : "set_result");
  if (name == nullptr) return nullptr;
  PyObject* r = PyObject_CallMethodOneArg(fut, name, value);
  Py_DECREF(name);
  return r;
}

// Settles `fut` unless it is already done (cancelled meanwhile). GIL held; what fails is
// reported as unraisable.
void settle(PyObject* fut, CompletionPtr& completion, const std::string& failure) {
  PyObject* done = PyObject_CallMethod(fut, "done", nullptr);
  int is_done = done != nullptr ? PyObject_IsTrue(done) : -1;
  Py_XDECREF(done);
  if (is_done != 0) {
    if (is_done < 0) PyErr_WriteUnraisable(fut);
    return;
  }
  auto [is_error, payload] = make_outcome(completion, failure);
  PyObject* r = call_outcome_setter(fut, is_error, payload ? payload.get() : Py_None);
  if (r == nullptr) {
    PyErr_WriteUnraisable(fut);
  } else {
    Py_DECREF(r);
  }
}

// Finished native work waiting to be turned into a Python result on its loop's thread.
class Delivery final : public LoopWork {
 public:
  Delivery(GuestRef future, CompletionPtr completion, std::string failure)
      : future_(std::move(future)), completion_(std::move(completion)), failure_(std::move(failure)) {}
  void run() override { settle(future_.get(), completion_, failure_); }
  // A closed loop: nobody can await the future any more; the completion goes with the GIL.

 private:
  GuestRef future_;
  CompletionPtr completion_;
  std::string failure_;  // set when the work failed without a completion
};

struct AwaitState {
  GuestRef future;
  GuestRef loop;
  std::shared_ptr<LoopWaker> waker;  // null: deliver with call_soon_threadsafe
  std::mutex m;
  std::optional<runtime::JoinHandle<void>> handle;
  bool cancel_requested = false;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // While spawn_awaitable still looks whether the work finishes at once, an outcome is parked
  // here and spawn_awaitable settles the future itself.
  bool starting = true;
  std::optional<std::pair<CompletionPtr, std::string>> parked;

  // How far the work has got, as spawn_awaitable's look sees it.
  enum Progress : int {
    kPosted,   // its start waits for a bridge worker
    kRunning,  // a worker runs its first steps
    kPrompt,   // it waits for work expected to finish within microseconds (expect_prompt_finish)
    kWaiting,  // it waits for anything else: no point looking on
    kEnded,    // parked, delivered or dropped
  };
  std::atomic<int> progress{kPosted};
};

// Whether the first steps being run on this worker said that the work they started will
// finish promptly elsewhere (expect_prompt_finish).
thread_local bool tl_starting = false;
thread_local bool tl_prompt = false;

// future.add_done_callback target: a cancelled future aborts the native task.
PyObject* on_future_done(PyObject* cap, PyObject* fut) {
  return guard(
      [&]() -> PyObject* {
        Ref cancelled = call_method(fut, "cancelled");
        if (PyObject_IsTrue(cancelled.get())) {
          AwaitState& st = capsule_state<AwaitState>(cap);
          st.cancelled->store(true, std::memory_order_release);
          std::lock_guard lock(st.m);
          st.cancel_requested = true;
          if (st.handle) st.handle->abort();
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef done_def = {"_kelvo_future_done", reinterpret_cast<PyCFunction>(&on_future_done), METH_O, nullptr};

// loop.call_soon_threadsafe target: settles the future unless it is already done.
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t) {
  return guard(
      [&]() -> PyObject* {
        PyObject* fut = args[0];
        bool is_error = args[1] == Py_True;
        Ref done = call_method(fut, "done");
        if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
        Ref r = check(call_outcome_setter(fut, is_error, args[2]));
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef settle_def = {"_kelvo_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settle_future)),
                          METH_FASTCALL, nullptr};

// For loops without a waker, on the worker: builds the outcome under the GIL and hands it
// to the loop.
void deliver_threadsafe(AwaitState& st, CompletionPtr completion, const std::string& failure) {
  if (!interpreter_alive()) return;
  try {
    WithGil gil;
    auto [is_error, payload] = make_outcome(completion, failure);
    Ref settle_fn = check(PyCFunction_New(&settle_def, nullptr));
    Ref r = check(PyObject_CallMethod(st.loop.get(), "call_soon_threadsafe", "OOOO", settle_fn.get(), st.future.get(),
                                      is_error ? Py_True : Py_False, payload ? payload.get() : Py_None));
  } catch (const PyErrorSet&) {
    PyErr_Clear();  // the loop is closed: nobody can await the future any more
  } catch (const InterpreterClosing&) {
  }
}

Task<void> awaitable_body(std::shared_ptr<AwaitState> st, Task<CompletionPtr> work) {
  CompletionPtr completion;
  std::string failure;
  try {
    completion = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {  // the future was cancelled
      st->progress.store(AwaitState::kEnded, std::memory_order_release);
      co_return;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    if (caught_forced_unwind()) throw;
    failure = "unknown native exception";
  }
  {
    std::lock_guard lock(st->m);
    const bool drop = st->cancel_requested;
    const bool park = !drop && st->starting;
    if (park) st->parked.emplace(std::move(completion), std::move(failure));
    st->progress.store(AwaitState::kEnded, std::memory_order_release);
    if (drop || park) co_return;
  }
  if (st->waker) {
    // Dropped when the loop has closed: nobody can await the future any more.
    (void)st->waker->push(std::make_unique<Delivery>(st->future, std::move(completion), std::move(failure)));
  } else {
    deliver_threadsafe(*st, std::move(completion), failure);
  }
}

// On a bridge worker: starts the work, its first steps running here up to their first wait,
// and tells spawn_awaitable's look what the work waits for. Work whose awaitable was cancelled
// before it could start never starts.
void start_work(const std::shared_ptr<AwaitState>& st, runtime::TaskLocals locals, Task<CompletionPtr> work) {
  if (st->cancelled->load(std::memory_order_acquire)) {
    st->progress.store(AwaitState::kEnded, std::memory_order_release);
    return;
  }
  int expected = AwaitState::kPosted;
  st->progress.compare_exchange_strong(expected, AwaitState::kRunning, std::memory_order_acq_rel);
  tl_starting = true;
  tl_prompt = false;
  runtime::JoinHandle<void> handle =
      runtime::spawn_here_with_locals(bridge_runtime(), std::move(locals), awaitable_body(st, std::move(work)));
  tl_starting = false;
  expected = AwaitState::kRunning;
  st->progress.compare_exchange_strong(expected, tl_prompt ? AwaitState::kPrompt : AwaitState::kWaiting,
                                       std::memory_order_acq_rel);
  std::lock_guard lock(st->m);
  if (st->cancel_requested) handle.abort();
  st->handle.emplace(std::move(handle));
}

}  // namespace

void expect_prompt_finish() noexcept {
  if (tl_starting) tl_prompt = true;
}

Ref spawn_awaitable(Task<CompletionPtr> work) {
  const bridge::AsyncioFns& fns = asyncio_fns();
  Ref loop = check(PyObject_CallNoArgs(fns.get_running_loop.get()));
  Ref context = check(PyObject_CallNoArgs(fns.copy_context.get()));
  Ref future = call_method(loop.get(), "create_future");

  auto st = std::make_shared<AwaitState>();
  st->future = GuestRef(future);
  st->loop = GuestRef(loop);
  st->waker = LoopWaker::for_loop(loop.get());

  runtime::TaskLocals locals = runtime::TaskLocals()
                                   .with(kTaskLoop, std::make_shared<GuestRef>(loop))
                                   .with(kTaskContext, std::make_shared<GuestRef>(context))
                                   .with(kTaskCancelled, st->cancelled);
  {
    // Without the GIL: a worker that finishes the work at once may need it, and a guest call
    // the work starts runs on a guest thread that does.
    WithoutGil nogil;
    const bool taken = bridge_runtime().hand_over(runtime::detail::MoveOnlyJob(
        [st, locals = std::move(locals), work = std::move(work)]() mutable {
          start_work(st, std::move(locals), std::move(work));
        }));
    // Looking on is cheaper than the loop's wake-up when the work ends within microseconds:
    // while a worker that was awake starts it, and while it waits for a guest runner that was
    // idle. It stops as soon as the work waits for anything else, or hands the loop work of
    // its own (a coroutine). Work that had to wake a worker is not looked on: the loop has
    // better things to do meanwhile (many awaitables started together, above all).
    if (taken) {
      runtime::spin_for(kPromptWait, [&] {
        const int progress = st->progress.load(std::memory_order_acquire);
        return progress >= AwaitState::kWaiting || (st->waker && st->waker->has_queued());
      });
    }
  }
  std::optional<std::pair<CompletionPtr, std::string>> parked;
  {
    std::lock_guard lock(st->m);
    st->starting = false;
    parked.swap(st->parked);
  }
  if (parked) {
    // Finished at once: the future is done before anyone awaits it.
    settle(future.get(), parked->first, parked->second);
    return future;
  }
  Ref callback = bound_function(&done_def, st);
  Ref added = check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  return future;
}

}  // namespace kelvo::py
