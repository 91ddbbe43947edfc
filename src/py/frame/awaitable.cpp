// Python → native: the awaitable of an awaitable method (asyncio.hpp, spawn_awaitable).
//
// The native work runs as a task of the bridge runtime, started on one of its workers: no
// step of it runs on the calling thread, which is an asyncio loop's and must never wait for
// a synchronous guest interface that a step may reach (the guest may need that very loop).
// The outcome reaches the loop through its waker (loop_waker.hpp), or through
// call_soon_threadsafe for a loop that cannot have one. The future handed back is of a subclass
// of asyncio.Future whose `await` first waits, for kPromptWait at most, while its work may still
// end without a wait (AwaitState::running): quick work awaited at once then ends with this
// thread woken directly, without a pass of the selector and a turn of the loop for the outcome;
// every kLoopPassEvery such an await gives the loop a pass, so that back-to-back awaits never
// starve it. Futures gathered or waited for together are not waited for one by one.
// Cancelling the future aborts the task; an outcome arriving for a future already done is
// dropped.
#include <atomic>
#include <chrono>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "py/frame/asyncio.hpp"
#include "py/frame/asyncio_support.hpp"
#include "py/frame/loop_waker.hpp"
#include "py/frame/keys.hpp"
#include "py/frame/made_once.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::py {
namespace {

using runtime::kPromptWait;
using runtime::kLoopPassEvery;

using bridge::asyncio_fns;
using bridge::bound_function;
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

// key_object for the paths that report failure by a null result (with the error set) rather
// than by throwing: settling runs inside the loop's batch of work. GIL held.
PyObject* name_or_null(const char* text) {
  try {
    return key_object(text);
  } catch (const PyErrorSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// fut.done(): 1, 0, or -1 with the error set. GIL held.
int future_done(PyObject* fut) {
  PyObject* name = name_or_null("done");
  if (name == nullptr) return -1;
  PyObject* done = PyObject_CallMethodNoArgs(fut, name);
  if (done == nullptr) return -1;
  const int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  return is_done;
}

// fut.set_result(value) or fut.set_exception(value); a new reference, or null with the error
// set. The value is passed as the one argument, never spread: PyObject_CallMethod's "O" format
// would take a tuple result for the argument list. GIL held.
PyObject* call_outcome_setter(PyObject* fut, bool is_error, PyObject* value) {
  PyObject* name = name_or_null(is_error ? "set_exception" : "set_result");
  if (name == nullptr) return nullptr;
  return PyObject_CallMethodOneArg(fut, name, value);
}

// Settles `fut` unless it is already done (cancelled meanwhile). GIL held; what fails is
// reported as unraisable.
void settle(PyObject* fut, CompletionPtr& completion, const std::string& failure) {
  const int is_done = future_done(fut);
  if (is_done != 0) {
    if (is_done < 0) PyErr_WriteUnraisable(fut);
    return;
  }
  auto [is_error, payload] = make_outcome(completion, failure);
  // asyncio raised a guest coroutine's KeyboardInterrupt or SystemExit out of the loop already,
  // when the guest's own task raised it. Handed to this future, it would be raised out of the
  // loop again, in whatever later run the awaiting task wakes: the future is cancelled instead,
  // so that the awaiting task ends as interrupted work does.
  const bool interrupted = is_error && is_interrupt(payload.get());
  PyObject* r = interrupted ? PyObject_CallMethod(fut, "cancel", nullptr)
                            : call_outcome_setter(fut, is_error, payload ? payload.get() : Py_None);
  if (r == nullptr) {
    PyErr_WriteUnraisable(fut);
    return;
  }
  Py_DECREF(r);
}

struct AwaitState final : LoopWaker::InFlight {
  GuestRef future;  // let go of once the loop has closed
  GuestRef loop;    // only without a waker, for call_soon_threadsafe
  std::shared_ptr<LoopWaker> waker;  // null: deliver with call_soon_threadsafe
  std::mutex m;
  std::optional<runtime::JoinHandle<void>> handle;
  bool cancel_requested = false;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Whether the work may still end without a wait: from its start until it ends, unless its
  // first steps leave no guest call for their worker (they wait for something else then). The
  // prompt wait of `await` stops when it is cleared, else at its bound. Telling a carry-on that
  // ends at a wait from one that goes on elsewhere at once is not worth its cost: the bound
  // keeps the wait short either way.
  std::atomic<bool> running{true};
  bool in_flight = false;  // among the waker's awaitables in flight (under the GIL)

  // Nobody can await the future any more: it goes now, with what it holds of the loop, instead
  // of when the work ends, and the work stops.
  void loop_closed() override;
};

// No longer in flight for its loop (GIL held): settled or cancelled.
void leave_flight(AwaitState& st) {
  if (!st.in_flight) return;
  st.in_flight = false;
  st.waker->leave_flight(st);
}

void AwaitState::loop_closed() {
  in_flight = false;
  future = GuestRef();
  cancelled->store(true, std::memory_order_release);
  std::lock_guard lock(m);
  cancel_requested = true;
  if (handle) handle->abort();
}

// The work waits for something else now, or ended without an outcome: a prompt wait of `await` on it
// stops.
void stop_running(AwaitState& st) {
  st.running.store(false, std::memory_order_release);
  if (st.waker) st.waker->nudge();
}

// Finished native work waiting to be turned into a Python result on its loop's thread.
class Delivery final : public LoopWork {
 public:
  Delivery(std::shared_ptr<AwaitState> st, CompletionPtr completion, std::string failure)
      : st_(std::move(st)), completion_(std::move(completion)), failure_(std::move(failure)) {}
  void run() override {
    leave_flight(*st_);
    if (st_->future) settle(st_->future.get(), completion_, failure_);
  }
  // A closed loop: nobody can await the future any more; the completion goes with the GIL.

 private:
  std::shared_ptr<AwaitState> st_;
  CompletionPtr completion_;
  std::string failure_;  // set when the work failed without a completion
};

// The future keeps its work's state in a capsule, weakly: the state holds the future, and a
// cycle through native code is one the collector cannot see.
using StateHandle = std::weak_ptr<AwaitState>;

PyObject* state_capsule(const std::shared_ptr<AwaitState>& st) {
  auto* handle = new StateHandle(st);
  PyObject* cap = PyCapsule_New(handle, nullptr, [](PyObject* c) {
    delete static_cast<StateHandle*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (cap == nullptr) {
    delete handle;
    rethrow_pending();
  }
  return cap;
}

// _cancelled(capsule): called by the future's `cancel` once it has cancelled the future;
// aborts the native task. Work that has ended has nothing left to abort.
PyObject* on_cancelled(PyObject*, PyObject* cap) {
  return guard(
      [&]() -> PyObject* {
        auto* handle = static_cast<StateHandle*>(PyCapsule_GetPointer(cap, nullptr));
        if (handle == nullptr) return nullptr;
        std::shared_ptr<AwaitState> st = handle->lock();
        if (!st) Py_RETURN_NONE;
        leave_flight(*st);
        st->cancelled->store(true, std::memory_order_release);
        std::lock_guard lock(st->m);
        st->cancel_requested = true;
        if (st->handle) st->handle->abort();
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef cancelled_def = {"_kelvo_cancelled", &on_cancelled, METH_O, nullptr};

// loop.call_soon_threadsafe target: settles the future unless it is already done.
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t) {
  return guard(
      [&]() -> PyObject* {
        PyObject* fut = args[0];
        bool is_error = args[1] == Py_True;
        const int is_done = future_done(fut);
        if (is_done < 0) return nullptr;
        if (is_done) Py_RETURN_NONE;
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
      stop_running(*st);
      co_return;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    if (caught_forced_unwind()) throw;
    failure = "unknown native exception";
  }
  bool drop;
  {
    std::lock_guard lock(st->m);
    drop = st->cancel_requested;
  }
  st->running.store(false, std::memory_order_release);  // the delivery below wakes a prompt wait
  if (drop) {
    stop_running(*st);
    co_return;
  }
  if (st->waker) {
    // Dropped when the loop has closed: nobody can await the future any more.
    (void)st->waker->push(std::make_unique<Delivery>(st, std::move(completion), std::move(failure)));
  } else {
    deliver_threadsafe(*st, std::move(completion), failure);
  }
}

// On a bridge worker: starts the work, its first steps running here up to their first wait.
// Work whose awaitable was cancelled before it could start never starts.
void start_work(const std::shared_ptr<AwaitState>& st, runtime::TaskLocals locals, Task<CompletionPtr> work) {
  if (st->cancelled->load(std::memory_order_acquire)) {
    stop_running(*st);
    return;
  }
  runtime::JoinHandle<void> handle =
      runtime::spawn_here_with_locals(bridge_runtime(), std::move(locals), awaitable_body(st, std::move(work)));
  // A guest call left for this worker runs right after this handler; anything else is a wait.
  if (!runtime::has_job_at_base()) stop_running(*st);
  std::lock_guard lock(st->m);
  if (st->cancel_requested) handle.abort();
  st->handle.emplace(std::move(handle));
}

// The awaitable this loop's thread handed back last, for the prompt wait of `await`: in a sequence
// of awaits, the one awaited next.
thread_local PyObject* tl_last_future = nullptr;  // compared, never dereferenced
thread_local std::weak_ptr<AwaitState> tl_last_state;

// The state of a bridge future, or null once its work is gone. GIL held; throws PyErrorSet.
std::shared_ptr<AwaitState> state_of(PyObject* fut) {
  Ref cap = check(PyObject_GetAttr(fut, key_object("_kelvo_state")));
  auto* handle = static_cast<StateHandle*>(PyCapsule_GetPointer(cap.get(), nullptr));
  if (handle == nullptr) rethrow_pending();
  return handle->lock();
}

// Whether a prompt wait may be worth it: the one awaitable of its loop in flight. With others,
// the loop has their outcomes to settle meanwhile, and their work overlaps.
bool may_wait_promptly(const std::shared_ptr<AwaitState>& st) {
  return st && st->waker && st->waker->in_flight() <= 1;
}

// When this thread's event loop last had a turn that an await here knows of: a pass it gave, or
// an await that suspended. One loop runs on a thread at a time.
thread_local std::chrono::steady_clock::time_point tl_loop_turn{};

// Whether the task whose await is about to return, `settled` without suspending, first gives the
// loop a pass: once kLoopPassEvery has gone by since the loop's last turn. A pass for every such
// await would cost a run of the loop each (a good part of a quick call); this bounds how long
// back-to-back awaits keep the loop's timers, I/O and other tasks waiting.
bool pass_due(bool settled) {
  const auto now = std::chrono::steady_clock::now();
  if (settled && now - tl_loop_turn < kLoopPassEvery) return false;
  tl_loop_turn = now;
  return settled;
}


// asyncio.Future's own `__await__`: the C type's slot, called directly; or, where asyncio's futures
// are defined in Python, the base class's method (its slot would look up the subclass's method,
// this one, again).
PyTypeObject* future_base = nullptr;
unaryfunc base_am_await = nullptr;
PyObject* base_await(PyObject* self) {
  if (base_am_await != nullptr) return base_am_await(self);
  PyObject* name = name_or_null("__await__");
  if (name == nullptr) return nullptr;
  PyObject* method = PyObject_GetAttr(reinterpret_cast<PyObject*>(future_base), name);
  if (method == nullptr) return nullptr;
  PyObject* r = PyObject_CallOneArg(method, self);
  Py_DECREF(method);
  return r;
}

// What `await` of a future handed back last runs when its prompt wait settled it and the loop
// is due a pass (pass_due): a generator, made with the class, that gives the loop that pass (a
// bare yield, as asyncio.sleep(0) does), then awaits the future as asyncio.Future does. Settled
// by the prompt wait, an `await` returns without suspending, and a task awaiting quick calls
// back to back would keep timers, I/O and every other task of its loop waiting. The pass comes
// after the wait, not before: during a pass the loop's thread holds the interpreter lock that
// the work's guest calls need, and each of them would wait for it (a wake-up more a call).
PyObject* pass_then_await = nullptr;  // the generator function
PyObject* base_await_method = nullptr;  // asyncio.Future.__await__

// `__await__` (and `__iter__`) of the bridge's futures. For the future handed back last, not
// done yet and the one awaitable of its loop in flight: while its work still runs without a
// wait, waits without the GIL (LoopWaker::wait_promptly), then runs what reached the loop's
// waker (its outcome, a coroutine to start) at once. Then asyncio.Future's own, or the
// generator above when the loop is due its pass.
PyObject* bridge_await(PyObject* self, PyObject*) {
  if (self == tl_last_future) {
    tl_last_future = nullptr;
    std::shared_ptr<AwaitState> st = tl_last_state.lock();
    tl_last_state.reset();
    if (may_wait_promptly(st)) {
      const int was_done = future_done(self);
      if (was_done < 0) return nullptr;
      if (!was_done) {
        PyObject* waited = guard(
            [&]() -> PyObject* {
              st->waker->wait_promptly(kPromptWait, [&] { return !st->running.load(std::memory_order_acquire); });
              st->waker->run_queued(true);
              return Py_None;
            },
            static_cast<PyObject*>(nullptr));
        if (waited == nullptr) return nullptr;
        const int is_done = future_done(self);
        if (is_done < 0) return nullptr;
        if (pass_due(is_done != 0)) {
          PyObject* args[] = {self, base_await_method};
          return PyObject_Vectorcall(pass_then_await, args, 2, nullptr);
        }
      }
    }
  }
  return base_await(self);
}
PyMethodDef await_def = {"__await__", &bridge_await, METH_NOARGS, nullptr};

// The class of the futures handed back: asyncio.Future with the prompt wait before `await`, and a
// `cancel` that aborts the native task (a done callback would cost a turn of the loop for
// every awaitable).
PyObject* bridge_future_type() {
  static PyObject* type = nullptr;
  return made_once(type, [] {
    Ref globals = check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    check_status(PyDict_SetItemString(globals.get(), "asyncio", asyncio.get()));
    Ref cancelled = check(PyCFunction_New(&cancelled_def, nullptr));
    check_status(PyDict_SetItemString(globals.get(), "_cancelled", cancelled.get()));
    Ref done = check(PyRun_String(
        "class Future(asyncio.Future):\n"
        "    __slots__ = ('_kelvo_state',)\n"
        "    __module__ = 'kelvo_agents._native'\n"
        "    def cancel(self, msg=None):\n"
        "        if not super().cancel(msg):\n"
        "            return False\n"
        "        _cancelled(self._kelvo_state)\n"
        "        return True\n"
        "def _pass_then_await(fut, base_await):\n"
        "    yield\n"
        "    return (yield from base_await(fut))\n",
        Py_file_input, globals.get(), globals.get()));
    PyObject* t = PyDict_GetItemString(globals.get(), "Future");
    if (t == nullptr) throw std::runtime_error("could not define the bridge's future class");
    Ref base = check(PyObject_GetAttrString(asyncio.get(), "Future"));
    if (!PyType_Check(base.get())) throw std::runtime_error("asyncio.Future is not a class");
    // Set on the class after it is made, so that its slots call this C method directly.
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    Ref await = check(PyDescr_NewMethod(type, &await_def));
    check_status(PyObject_SetAttrString(t, "__await__", await.get()));
    check_status(PyObject_SetAttrString(t, "__iter__", await.get()));
    auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
    // The subclass's slot now looks `__await__` up by name; a base whose slot is the same
    // function does that too.
    const unaryfunc subclass_slot = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
    if (base_type->tp_as_async != nullptr && base_type->tp_as_async->am_await != subclass_slot) {
      base_am_await = base_type->tp_as_async->am_await;
    }
    PyObject* generator = PyDict_GetItemString(globals.get(), "_pass_then_await");
    if (generator == nullptr) throw std::runtime_error("could not define the bridge's pass");
    Ref base_method = check(PyObject_GetAttrString(base.get(), "__await__"));
    // Kept for the process, like the class.
    pass_then_await = Py_NewRef(generator);
    base_await_method = base_method.release();
    future_base = reinterpret_cast<PyTypeObject*>(base.release());
    return Py_NewRef(t);
  });
}

}  // namespace

Ref spawn_awaitable(Task<CompletionPtr> work) {
  const bridge::AsyncioFns& fns = asyncio_fns();
  Ref loop = check(PyObject_CallNoArgs(fns.get_running_loop.get()));
  Ref context = check(PyObject_CallNoArgs(fns.copy_context.get()));
  // Made on the running loop, `loop`, named so that the future need not look it up again.
  static PyObject* loop_kwnames = nullptr;
  PyObject* loop_name = key_object("loop");
  if (made_once(loop_kwnames, [&] { return PyTuple_Pack(1, loop_name); }) == nullptr) rethrow_pending();
  PyObject* future_args[] = {loop.get()};
  Ref future = check(PyObject_Vectorcall(bridge_future_type(), future_args, 0, loop_kwnames));

  auto st = std::make_shared<AwaitState>();
  st->future = GuestRef(future);
  st->waker = LoopWaker::for_loop(loop.get());
  if (!st->waker) st->loop = GuestRef(loop);
  Ref state = Ref::steal(state_capsule(st));
  check_status(PyObject_SetAttr(future.get(), key_object("_kelvo_state"), state.get()));

  runtime::TaskLocals locals = runtime::TaskLocals()
                                   .with(kTaskLoop, loop_local(loop.get()))
                                   .with(kTaskContext, std::make_shared<GuestRef>(context))
                                   .with(kTaskCancelled, st->cancelled);
  runtime::detail::MoveOnlyJob start([st, locals = std::move(locals), work = std::move(work)]() mutable {
    start_work(st, std::move(locals), std::move(work));
  });
  if (st->waker) {
    // In the order they were made, as if the loop's thread ran them itself.
    st->waker->queue_start(bridge_runtime(), std::move(start));
    st->waker->enter_flight(st);
    st->in_flight = true;
  } else {
    bridge_runtime().post(std::move(start));
  }
  tl_last_future = future.get();
  tl_last_state = st;
  return future;
}

}  // namespace kelvo::py
