#include "py/frame/asyncio.hpp"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::py {

const runtime::TaskLocal<GuestRef> kTaskLoop;
const runtime::TaskLocal<GuestRef> kTaskContext;
const runtime::TaskLocal<std::atomic<bool>> kTaskCancelled;

bool task_cancelled(const runtime::TaskLocals& locals) noexcept {
  auto flag = locals.get(kTaskCancelled);
  return flag && flag->load(std::memory_order_acquire);
}

runtime::Runtime& bridge_runtime() { return runtime::Runtime::named("kelvo-asyncio"); }
runtime::Runtime& bindings_runtime() { return runtime::Runtime::named("kelvo-agents-py"); }

namespace {

// Functions of the standard library looked up once; modules live until the interpreter ends.
struct PyFns {
  Ref get_running_loop;
  Ref copy_context;
  Ref run_coroutine_threadsafe;
  Ref cancelled_error;
};

const PyFns& py_fns() {
  static PyFns* fns = nullptr;
  if (fns == nullptr) {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref contextvars = check(PyImport_ImportModule("contextvars"));
    auto* f = new PyFns{check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")),
                        check(PyObject_GetAttrString(contextvars.get(), "copy_context")),
                        check(PyObject_GetAttrString(asyncio.get(), "run_coroutine_threadsafe")),
                        check(PyObject_GetAttrString(asyncio.get(), "CancelledError"))};
    if (fns == nullptr) fns = f;
  }
  return *fns;
}

Ref call_method(PyObject* obj, const char* name) { return check(PyObject_CallMethod(obj, name, nullptr)); }

// Calls obj.name() and drops whatever it raises. GIL held; keeps a pending exception.
void call_quietly(PyObject* obj, const char* name) noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(obj, name, nullptr);
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

// A C function object bound to native state kept in a capsule.
template <class State>
Ref bound_function(PyMethodDef* def, std::shared_ptr<State> state) {
  auto* holder = new std::shared_ptr<State>(std::move(state));
  PyObject* cap = PyCapsule_New(holder, nullptr, [](PyObject* c) {
    delete static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (cap == nullptr) {
    delete holder;
    rethrow_pending();
  }
  Ref capsule = Ref::steal(cap);
  return check(PyCFunction_New(def, capsule.get()));
}
template <class State>
std::shared_ptr<State> capsule_state_ptr(PyObject* cap) {
  return *static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(cap, nullptr));
}
template <class State>
State& capsule_state(PyObject* cap) {
  return **static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(cap, nullptr));
}

// Takes the pending exception as an exception object (traceback attached). GIL held.
Ref fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

// Builds the Python outcome of finished work: (is_error, value or exception). GIL held.
std::pair<bool, Ref> make_outcome(CompletionPtr& completion, const std::string& failure) {
  try {
    if (completion) return {false, completion->make()};
    set_panic(failure);
    throw PyErrorSet{};
  } catch (...) {
    translate_current_exception();
    return {true, fetch_exception()};
  }
}

// fut.set_result(value) or fut.set_exception(value); a new reference, or null with the error
// set. The value is passed as the one argument, never spread: PyObject_CallMethod's "O" format
// would take a tuple result for the argument list. GIL held.
PyObject* call_outcome_setter(PyObject* fut, bool is_error, PyObject* value) noexcept {
  PyObject* name = PyUnicode_InternFromString(is_error ? "set_exception" : "set_result");
  if (name == nullptr) return nullptr;
  PyObject* r = PyObject_CallMethodOneArg(fut, name, value);
  Py_DECREF(name);
  return r;
}

// Settles `fut` unless it is already done (cancelled meanwhile). GIL held, never throws.
void settle(PyObject* fut, CompletionPtr& completion, const std::string& failure) noexcept {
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

}  // namespace

// ---------------------------------------------------------------------------------------
// Coroutine handoffs

struct CoroutineHandoff::State {
  std::mutex m;
  GuestRef task;               // the loop's task once started through the waker
  GuestRef concurrent_future;  // run_coroutine_threadsafe's future, for loops without a waker
  GuestRef loop;
  std::shared_ptr<struct LoopWakerImpl> waker;
  OnDone on_done;  // taken by whoever ends the handoff
  bool started = false;
  bool cancelled = false;
  bool finished = false;
};

namespace {

using HandoffState = CoroutineHandoff::State;

// Finished native work waiting to be turned into Python results on its loop's thread.
struct Delivery {
  GuestRef future;
  CompletionPtr completion;
  std::string failure;  // set when the work failed without a completion
};

// A coroutine that native code hands to the loop, started by the loop's thread.
struct CoroutineStart {
  GuestRef coro;
  GuestRef context;
  std::shared_ptr<HandoffState> state;
  std::shared_ptr<std::atomic<bool>> task_cancelled;  // the awaitable's flag, when there is one
};

}  // namespace

// One per event loop: an eventfd the loop watches, and what is queued for the loop's thread.
struct LoopWakerImpl {
  int fd = -1;
  std::mutex m;
  bool closed = false;  // the loop dropped its reader: it will never drain again
  std::vector<Delivery> deliveries;
  std::vector<CoroutineStart> starts;
  std::vector<std::shared_ptr<HandoffState>> cancels;

  ~LoopWakerImpl() {
    if (fd >= 0) ::close(fd);
  }

  bool idle_locked() const { return deliveries.empty() && starts.empty() && cancels.empty(); }

  // Each push answers false when the loop is gone and the item was not taken.
  template <class Item>
  bool push(std::vector<Item>& into, Item item) {
    bool was_idle;
    {
      std::lock_guard lock(m);
      if (closed) return false;
      was_idle = idle_locked();
      into.push_back(std::move(item));
    }
    if (was_idle) signal();
    return true;
  }
  void signal() {

    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // the counter only saturates; a pending wake-up is all that matters
  }
};

namespace {

using LoopWaker = LoopWakerImpl;

// Ends a handoff whose task will never run or has ended: calls its OnDone once. GIL held.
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

// Task or concurrent-future done callback, on the loop's thread.
PyObject* on_coroutine_done(PyObject* cap, PyObject* fut) noexcept {
  return guard(
      [&]() -> PyObject* {
        auto& st = capsule_state<HandoffState>(cap);
        Ref cancelled = call_method(fut, "cancelled");
        if (PyObject_IsTrue(cancelled.get())) {
          Ref exc = check(PyObject_CallNoArgs(py_fns().cancelled_error.get()));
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

// On the loop's thread: runs a coroutine handed over through the waker as a task of the
// loop, in its own copy of the caller's context, as a task created inside it would.
void start_coroutine(CoroutineStart& start) {
  auto& st = *start.state;
  {
    std::lock_guard lock(st.m);
    if (st.cancelled || st.finished) {
      call_quietly(start.coro.get(), "close");  // no "never awaited" warning
      return;
    }
  }
  if (start.task_cancelled && start.task_cancelled->load(std::memory_order_acquire)) {
    // The awaitable was cancelled before its cancellation reached the native task.
    call_quietly(start.coro.get(), "close");
    Ref exc = check(PyObject_CallNoArgs(py_fns().cancelled_error.get()));
    finish_handoff(st, nullptr, exc.get());
    return;
  }
  try {
    Ref create = check(PyObject_GetAttrString(st.loop.get(), "create_task"));
    Ref args = check(PyTuple_Pack(1, start.coro.get()));
    Ref context = check(PyObject_CallMethod(start.context.get(), "copy", nullptr));
    Ref kwargs = check(Py_BuildValue("{s:O}", "context", context.get()));
    Ref task = check(PyObject_Call(create.get(), args.get(), kwargs.get()));
    Ref callback = bound_function(&coroutine_done_def, start.state);
    Ref added = check(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get()));
    bool cancel_now;
    {
      std::lock_guard lock(st.m);
      st.task = GuestRef(task);
      st.started = true;
      cancel_now = st.cancelled;
    }
    if (cancel_now) call_quietly(task.get(), "cancel");
  } catch (const PyErrorSet&) {
    Ref exc = fetch_exception();
    call_quietly(start.coro.get(), "close");
    finish_handoff(st, nullptr, exc.get());
  }
}

void cancel_started(const std::shared_ptr<HandoffState>& st) {
  GuestRef task;
  {
    std::lock_guard lock(st->m);
    if (st->finished) return;
    task = st->task;
  }
  if (task) call_quietly(task.get(), "cancel");
}

// Fails a start that its loop will never run. GIL held.
void fail_start(CoroutineStart& start) {
  call_quietly(start.coro.get(), "close");
  PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", "Event loop is closed");
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  finish_handoff(*start.state, nullptr, exc);
  Py_DECREF(exc);
}

// What the loop's reader holds. Its end means the loop dropped the reader (it closed): the
// waker then refuses new work and releases what was queued.
struct WakerReader {
  WakerReader() = default;
  WakerReader(const WakerReader&) = delete;
  WakerReader& operator=(const WakerReader&) = delete;
  std::shared_ptr<LoopWaker> waker;
  ~WakerReader() {
    if (!waker) return;
    std::vector<Delivery> deliveries;
    std::vector<CoroutineStart> starts;
    {
      std::lock_guard lock(waker->m);
      waker->closed = true;
      deliveries.swap(waker->deliveries);
      starts.swap(waker->starts);
      waker->cancels.clear();
    }
    // Runs with the GIL: the capsule holding this reader is freed by the interpreter.
    for (CoroutineStart& s : starts) fail_start(s);
  }
};

// The loop's reader callback: runs queued cancellations and starts, and settles every
// queued future that is still pending.
PyObject* drain_waker(PyObject* cap, PyObject*) noexcept {
  return guard(
      [&]() -> PyObject* {
        LoopWaker& w = *capsule_state<WakerReader>(cap).waker;

        std::uint64_t count;
        ssize_t n = ::read(w.fd, &count, sizeof count);
        (void)n;
        std::vector<Delivery> deliveries;
        std::vector<CoroutineStart> starts;
        std::vector<std::shared_ptr<HandoffState>> cancels;
        {
          std::lock_guard lock(w.m);
          deliveries.swap(w.deliveries);
          starts.swap(w.starts);
          cancels.swap(w.cancels);
        }
        for (CoroutineStart& start : starts) start_coroutine(start);
        for (auto& st : cancels) cancel_started(st);
        for (Delivery& d : deliveries) settle(d.future.get(), d.completion, d.failure);
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef drain_def = {"_kelvo_drain", &drain_waker, METH_NOARGS, nullptr};

constexpr const char* kWakerAttr = "_kelvo_agents_waker";

// The waker already registered on `loop`, or null. GIL held.
std::shared_ptr<LoopWaker> existing_waker(PyObject* loop) {
  PyObject* existing = PyObject_GetAttrString(loop, kWakerAttr);
  if (existing == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  std::shared_ptr<LoopWaker> w;
  if (PyCapsule_CheckExact(existing)) w = capsule_state_ptr<LoopWaker>(existing);
  Py_DECREF(existing);
  return w;
}

// The waker of `loop`, made and registered with loop.add_reader on first use; null when the
// loop cannot watch a file descriptor or keep an attribute (then results go through
// call_soon_threadsafe). Must run on the loop's thread (add_reader is not thread-safe).
std::shared_ptr<LoopWaker> waker_for(PyObject* loop) {
  if (auto w = existing_waker(loop)) return w;
  auto w = std::make_shared<LoopWaker>();
  w->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->fd < 0) return nullptr;
  auto reader = std::make_shared<WakerReader>();
  reader->waker = w;
  Ref drain = bound_function(&drain_def, std::move(reader));
  Ref holder = Ref::steal(PyCapsule_New(new std::shared_ptr<LoopWaker>(w), nullptr, [](PyObject* c) {
    delete static_cast<std::shared_ptr<LoopWaker>*>(PyCapsule_GetPointer(c, nullptr));
  }));
  if (!holder) {
    PyErr_Clear();
    return nullptr;
  }
  Ref fd = Ref::steal(PyLong_FromLong(w->fd));
  PyObject* r = fd ? PyObject_CallMethod(loop, "add_reader", "OO", fd.get(), drain.get()) : nullptr;
  if (r == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(r);
  if (PyObject_SetAttrString(loop, kWakerAttr, holder.get()) < 0) {
    PyErr_Clear();
    PyObject* rr = PyObject_CallMethod(loop, "remove_reader", "O", fd.get());
    Py_XDECREF(rr);
    PyErr_Clear();
    return nullptr;
  }
  return w;
}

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
  const PyFns& fns = py_fns();
  Ref loop, context;
  const runtime::TaskLocals& locals = runtime::current_locals();
  auto task_loop = locals.get(kTaskLoop);
  auto task_context = locals.get(kTaskContext);
  try {
    if (task_loop && task_context) {
      loop = task_loop->ref();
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
  if (auto waker = existing_waker(loop.get())) {
    // The loop already watches our eventfd: hand the coroutine over there, cheaper than
    // run_coroutine_threadsafe's chain of futures.
    st->waker = waker;
    if (!waker->push(waker->starts, CoroutineStart{GuestRef(coro), GuestRef(context), st, locals.get(kTaskCancelled)}))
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
  Ref callback = bound_function(&coroutine_done_def, st);
  {
    std::lock_guard lock(st->m);
    st->concurrent_future = GuestRef(cfut);
    st->started = true;
  }
  Ref added = check(PyObject_CallMethod(cfut.get(), "add_done_callback", "O", callback.get()));
  return std::make_shared<CoroutineHandoff>(std::move(st));
}

void CoroutineHandoff::cancel() noexcept {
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
      // Tasks are not thread-safe: the loop's own thread cancels it.
      (void)waker->push(waker->cancels, st_);
    } else if (cfut && interpreter_alive()) {
      WithGil gil;
      call_quietly(cfut.get(), "cancel");
    }
  } catch (...) {
    // Out of memory, or the interpreter is shutting down: nothing is left to cancel.
  }
}

// ---------------------------------------------------------------------------------------
// PendingCoroutine

struct PendingCoroutine::State {
  std::shared_ptr<CoroutineHandoff> handoff;
  std::optional<runtime::oneshot::Receiver<PyOutcome>> receiver;
};

PendingCoroutine PendingCoroutine::schedule(PyObject* coro) {
  auto [tx, rx] = runtime::oneshot::channel<PyOutcome>();
  auto sender = std::make_shared<runtime::oneshot::Sender<PyOutcome>>(std::move(tx));
  auto st = std::make_shared<State>();
  st->receiver.emplace(std::move(rx));
  st->handoff = CoroutineHandoff::start(coro, [sender](PyObject* value, PyObject* exception) {
    PyOutcome outcome;
    if (exception != nullptr) {
      outcome.error = GuestRef(exception);
    } else {
      outcome.value = GuestRef(value);
    }
    (void)sender->send(std::move(outcome));
  });
  return PendingCoroutine(std::move(st));
}

PendingCoroutine::~PendingCoroutine() {
  if (st_) st_->handoff->cancel();
}

Task<PyOutcome> PendingCoroutine::wait() {
  auto st = st_;
  std::optional<runtime::oneshot::Receiver<PyOutcome>> rx;
  rx.swap(st->receiver);
  if (!rx) throw std::logic_error("PendingCoroutine awaited twice");
  auto r = co_await rx->recv();
  if (!r) {
    st->handoff->cancel();
    if (r.error() == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    throw std::runtime_error("the event loop dropped a coroutine before it finished");
  }
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------
// Python → native

namespace {

struct AwaitState {
  GuestRef future;
  GuestRef loop;
  std::shared_ptr<LoopWaker> waker;  // null: deliver with call_soon_threadsafe
  std::mutex m;
  std::optional<runtime::JoinHandle<void>> handle;
  bool cancel_requested = false;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // While spawn_awaitable still runs the task's first steps, an outcome is parked here and
  // spawn_awaitable settles the future itself.
  bool starting = true;
  std::optional<std::pair<CompletionPtr, std::string>> parked;
};

// future.add_done_callback target: a cancelled future aborts the native task.
PyObject* on_future_done(PyObject* cap, PyObject* fut) noexcept {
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
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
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
    Ref settle = check(PyCFunction_New(&settle_def, nullptr));
    Ref r = check(PyObject_CallMethod(st.loop.get(), "call_soon_threadsafe", "OOOO", settle.get(), st.future.get(),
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
    if (e.code() == boost::asio::error::operation_aborted) co_return;  // the future was cancelled
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown native exception";
  }
  {
    std::lock_guard lock(st->m);
    if (st->cancel_requested) co_return;
    if (st->starting) {
      st->parked.emplace(std::move(completion), std::move(failure));
      co_return;
    }
  }
  if (st->waker) {
    // Dropped when the loop has closed: nobody can await the future any more.
    (void)st->waker->push(st->waker->deliveries, Delivery{st->future, std::move(completion), std::move(failure)});
  } else {
    deliver_threadsafe(*st, std::move(completion), failure);
  }
}

}  // namespace

Ref spawn_awaitable(Task<CompletionPtr> work) {
  const PyFns& fns = py_fns();
  Ref loop = check(PyObject_CallNoArgs(fns.get_running_loop.get()));
  Ref context = check(PyObject_CallNoArgs(fns.copy_context.get()));
  Ref future = call_method(loop.get(), "create_future");

  auto st = std::make_shared<AwaitState>();
  st->future = GuestRef(future);
  st->loop = GuestRef(loop);
  st->waker = waker_for(loop.get());

  runtime::TaskLocals locals = runtime::TaskLocals()
                                   .with(kTaskLoop, std::make_shared<GuestRef>(loop))
                                   .with(kTaskContext, std::make_shared<GuestRef>(context))
                                   .with(kTaskCancelled, st->cancelled);
  std::optional<runtime::JoinHandle<void>> handle;
  {
    // The first steps run here, without the GIL: the work may take locks that threads
    // waiting for the GIL hold, and guest calls it starts run on other threads.
    WithoutGil nogil;
    handle.emplace(runtime::spawn_here_with_locals(bridge_runtime(), std::move(locals),
                                                   awaitable_body(st, std::move(work))));
  }
  std::optional<std::pair<CompletionPtr, std::string>> parked;
  {
    std::lock_guard lock(st->m);
    st->starting = false;
    parked.swap(st->parked);
  }
  if (parked) {
    // Finished without waiting: the future is done before anyone awaits it.
    settle(future.get(), parked->first, parked->second);
    return future;
  }
  Ref callback = bound_function(&done_def, st);
  Ref added = check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  std::lock_guard lock(st->m);
  st->handle = std::move(handle);
  return future;
}

runtime::TaskLocals blocking_call_locals() {
  Ref context = check(PyObject_CallNoArgs(py_fns().copy_context.get()));
  return runtime::TaskLocals().with(kTaskContext, std::make_shared<GuestRef>(context));
}

void raise_block_failure(const runtime::JoinError& error) {
  if (error.code() == runtime::runtime_errc::blocking_on_runtime_thread) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  throw std::runtime_error(fmt::format("native task failed: {}", error.to_string()));
}

}  // namespace kelvo::py
