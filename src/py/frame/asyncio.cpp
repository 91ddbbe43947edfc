#include "py/frame/asyncio.hpp"

#include <fmt/format.h>

#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "py/frame/gil.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::py {

const runtime::TaskLocal<GuestRef> kTaskLoop;
const runtime::TaskLocal<GuestRef> kTaskContext;

runtime::Runtime& bridge_runtime() { return runtime::Runtime::named("kelvo-asyncio"); }
runtime::Runtime& bindings_runtime() { return runtime::Runtime::named("kelvo-agents-py"); }

struct PendingCoroutine::State {
  std::mutex m;
  std::optional<runtime::oneshot::Sender<PyOutcome>> sender;
  std::optional<runtime::oneshot::Receiver<PyOutcome>> receiver;
  GuestRef concurrent_future;  // run_coroutine_threadsafe's future, or
  GuestRef task;               // the loop's task when started through the loop's waker
  GuestRef loop;
  bool finished = false;
  bool cancelled = false;
};

namespace {

// Functions of the standard library looked up once; modules live until the interpreter ends.
struct PyFns {
  Ref get_running_loop;
  Ref copy_context;
  Ref run_coroutine_threadsafe;
};

const PyFns& py_fns() {
  static PyFns* fns = nullptr;
  if (fns == nullptr) {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref contextvars = check(PyImport_ImportModule("contextvars"));
    auto* f = new PyFns{check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")),
                        check(PyObject_GetAttrString(contextvars.get(), "copy_context")),
                        check(PyObject_GetAttrString(asyncio.get(), "run_coroutine_threadsafe"))};
    if (fns == nullptr) fns = f;
  }
  return *fns;
}

Ref call_method(PyObject* obj, const char* name) { return check(PyObject_CallMethod(obj, name, nullptr)); }

// A C function object bound to native state kept in a capsule.
template <class State>
Ref bound_function(PyMethodDef* def, std::shared_ptr<State> state) {
  auto* holder = new std::shared_ptr<State>(std::move(state));
  Ref capsule = check(PyCapsule_New(holder, nullptr, [](PyObject* cap) {
    delete static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(cap, nullptr));
  }));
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

// ---------------------------------------------------------------------------------------
// Python → native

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
  GuestRef loop;
  std::shared_ptr<PendingCoroutine::State> state;
};

// One per event loop: an eventfd the loop watches, and the deliveries queued for it.
// Workers only push and signal, so they never need the GIL to finish an awaitable; the
// loop's thread builds every result while it runs anyway.
struct LoopWaker {
  int fd = -1;
  std::mutex m;
  std::vector<Delivery> queue;
  std::vector<CoroutineStart> starts;

  ~LoopWaker() {
    if (fd >= 0) ::close(fd);
  }
  void push(Delivery d) {
    bool was_empty;
    {
      std::lock_guard lock(m);
      was_empty = queue.empty() && starts.empty();
      queue.push_back(std::move(d));
    }
    if (was_empty) signal();
  }
  void push(CoroutineStart s) {
    bool was_empty;
    {
      std::lock_guard lock(m);
      was_empty = queue.empty() && starts.empty();
      starts.push_back(std::move(s));
    }
    if (was_empty) signal();
  }
  void signal() {
    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // the counter only saturates; a pending wake-up is all that matters
  }
};

struct AwaitState {
  GuestRef future;
  GuestRef loop;
  std::shared_ptr<LoopWaker> waker;  // null: deliver with call_soon_threadsafe
  std::mutex m;
  std::optional<runtime::JoinHandle<void>> handle;
  bool cancel_requested = false;
};

// loop.call_soon_threadsafe target: settles the future unless it is already done.
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guard(
      [&]() -> PyObject* {
        PyObject* fut = args[0];
        bool is_error = args[1] == Py_True;
        Ref done = call_method(fut, "done");
        if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
        Ref r = check(PyObject_CallMethod(fut, is_error ? "set_exception" : "set_result", "O", args[2]));
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef settle_def = {"_kelvo_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settle_future)),
                          METH_FASTCALL, nullptr};

// future.add_done_callback target: a cancelled future aborts the native task.
PyObject* on_future_done(PyObject* cap, PyObject* fut) noexcept {
  return guard(
      [&]() -> PyObject* {
        Ref cancelled = call_method(fut, "cancelled");
        if (PyObject_IsTrue(cancelled.get())) {
          AwaitState& st = capsule_state<AwaitState>(cap);
          std::lock_guard lock(st.m);
          st.cancel_requested = true;
          if (st.handle) st.handle->abort();
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef done_def = {"_kelvo_future_done", reinterpret_cast<PyCFunction>(&on_future_done), METH_O, nullptr};

// Builds the Python outcome of finished work: (is_error, value or exception). GIL held.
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

void start_coroutine(CoroutineStart& start);

// The loop's reader callback: starts queued coroutines and settles every queued future that
// is still pending.
PyObject* drain_waker(PyObject* cap, PyObject*) noexcept {
  return guard(
      [&]() -> PyObject* {
        LoopWaker& w = capsule_state<LoopWaker>(cap);
        std::uint64_t count;
        ssize_t n = ::read(w.fd, &count, sizeof count);
        (void)n;
        std::vector<Delivery> batch;
        std::vector<CoroutineStart> starts;
        {
          std::lock_guard lock(w.m);
          batch.swap(w.queue);
          starts.swap(w.starts);
        }
        for (CoroutineStart& start : starts) start_coroutine(start);
        for (Delivery& d : batch) {
          PyObject* fut = d.future.get();
          Ref done = call_method(fut, "done");
          if (PyObject_IsTrue(done.get())) continue;  // cancelled meanwhile
          auto [is_error, payload] = make_outcome(d.completion, d.failure);
          PyObject* r = PyObject_CallMethod(fut, is_error ? "set_exception" : "set_result", "O",
                                            payload ? payload.get() : Py_None);
          if (r == nullptr) {
            PyErr_WriteUnraisable(fut);
          } else {
            Py_DECREF(r);
          }
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef drain_def = {"_kelvo_drain", &drain_waker, METH_NOARGS, nullptr};

// The waker already registered on `loop`, or null. GIL held.
std::shared_ptr<LoopWaker> existing_waker(PyObject* loop) {
  PyObject* existing = PyObject_GetAttrString(loop, "_kelvo_agents_waker");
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
// call_soon_threadsafe). GIL held.
std::shared_ptr<LoopWaker> waker_for(PyObject* loop) {
  static constexpr const char* kAttr = "_kelvo_agents_waker";
  PyObject* existing = PyObject_GetAttrString(loop, kAttr);
  if (existing != nullptr) {
    std::shared_ptr<LoopWaker> w;
    if (PyCapsule_CheckExact(existing)) w = capsule_state_ptr<LoopWaker>(existing);
    Py_DECREF(existing);
    return w;
  }
  PyErr_Clear();
  auto w = std::make_shared<LoopWaker>();
  w->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->fd < 0) return nullptr;
  Ref drain = bound_function(&drain_def, w);
  Ref capsule = Ref::borrow(PyCFunction_GET_SELF(drain.get()));
  PyObject* fd = PyLong_FromLong(w->fd);
  PyObject* r = fd != nullptr ? PyObject_CallMethod(loop, "add_reader", "OO", fd, drain.get()) : nullptr;
  Py_XDECREF(fd);
  if (r == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(r);
  if (PyObject_SetAttrString(loop, kAttr, capsule.get()) < 0) {
    PyErr_Clear();
    PyObject* fd2 = PyLong_FromLong(w->fd);
    PyObject* rr = fd2 != nullptr ? PyObject_CallMethod(loop, "remove_reader", "O", fd2) : nullptr;
    Py_XDECREF(fd2);
    Py_XDECREF(rr);
    PyErr_Clear();
    return nullptr;
  }
  return w;
}

// Runs on a bridge worker: builds the Python outcome under the GIL and hands it to the loop.
void deliver(AwaitState& st, CompletionPtr completion, std::string failure) {
  if (!interpreter_alive()) return;
  WithGil gil;
  auto [is_error, payload] = make_outcome(completion, failure);
  try {
    Ref settle = check(PyCFunction_New(&settle_def, nullptr));
    Ref r = check(PyObject_CallMethod(st.loop.get(), "call_soon_threadsafe", "OOOO", settle.get(), st.future.get(),
                                      is_error ? Py_True : Py_False, payload ? payload.get() : Py_None));
  } catch (const PyErrorSet&) {
    // The loop is closed: nobody can await the future any more.
    PyErr_Clear();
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
  }
  if (st->waker) {
    st->waker->push(Delivery{st->future, std::move(completion), std::move(failure)});
  } else {
    deliver(*st, std::move(completion), std::move(failure));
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
  Ref callback = bound_function(&done_def, st);
  Ref added = check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));

  runtime::TaskLocals locals = runtime::TaskLocals()
                                   .with(kTaskLoop, std::make_shared<GuestRef>(loop))
                                   .with(kTaskContext, std::make_shared<GuestRef>(context));
  // Spawned without letting go of the GIL: results come back through the loop's waker, so
  // the worker needs the GIL only for work that calls into Python, and that can wait until
  // this thread returns to its loop.
  runtime::JoinHandle<void> handle =
      runtime::spawn_with_locals(bridge_runtime(), std::move(locals), awaitable_body(st, std::move(work)));
  std::lock_guard lock(st->m);
  st->handle.emplace(std::move(handle));
  return future;
}

// ---------------------------------------------------------------------------------------
// Native → Python


namespace {

// concurrent.futures.Future done callback, on the loop's thread.
PyObject* on_coroutine_done(PyObject* cap, PyObject* cfut) noexcept {
  return guard(
      [&]() -> PyObject* {
        auto& st = capsule_state<PendingCoroutine::State>(cap);
        PyOutcome outcome;
        Ref cancelled = call_method(cfut, "cancelled");
        if (PyObject_IsTrue(cancelled.get())) {
          Ref asyncio = check(PyImport_ImportModule("asyncio"));
          Ref cls = check(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
          outcome.error = GuestRef(check(PyObject_CallNoArgs(cls.get())));
        } else {
          Ref exc = call_method(cfut, "exception");
          if (exc.get() != Py_None) {
            outcome.error = GuestRef(exc);
          } else {
            outcome.value = GuestRef(call_method(cfut, "result"));
          }
        }
        std::optional<runtime::oneshot::Sender<PyOutcome>> sender;
        {
          std::lock_guard lock(st.m);
          st.finished = true;
          sender.swap(st.sender);
        }
        if (sender) (void)sender->send(std::move(outcome));
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}
PyMethodDef coroutine_done_def = {"_kelvo_coroutine_done", reinterpret_cast<PyCFunction>(&on_coroutine_done), METH_O,
                                  nullptr};

// On the loop's thread: runs a coroutine handed over through the waker as a task of the
// loop, in the caller's context.
void start_coroutine(CoroutineStart& start) {
  auto& st = *start.state;
  {
    std::lock_guard lock(st.m);
    if (st.cancelled || st.finished) {
      PyObject* r = PyObject_CallMethod(start.coro.get(), "close", nullptr);  // no "never awaited"
      if (r == nullptr) PyErr_Clear();
      Py_XDECREF(r);
      return;
    }
  }
  try {
    Ref create = check(PyObject_GetAttrString(start.loop.get(), "create_task"));
    Ref args = check(PyTuple_Pack(1, start.coro.get()));
    // Each coroutine runs in its own copy, as a task created inside the context would.
    Ref context = check(PyObject_CallMethod(start.context.get(), "copy", nullptr));
    Ref kwargs = check(Py_BuildValue("{s:O}", "context", context.get()));
    Ref task = check(PyObject_Call(create.get(), args.get(), kwargs.get()));
    {
      std::lock_guard lock(st.m);
      st.task = GuestRef(task);
    }
    Ref callback = bound_function(&coroutine_done_def, start.state);
    Ref added = check(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get()));
  } catch (const PyErrorSet&) {
    PyOutcome outcome;
    outcome.error = GuestRef(fetch_exception());
    std::optional<runtime::oneshot::Sender<PyOutcome>> sender;
    {
      std::lock_guard lock(st.m);
      st.finished = true;
      sender.swap(st.sender);
    }
    if (sender) (void)sender->send(std::move(outcome));
  }
}

void cancel_concurrent_future(const std::shared_ptr<PendingCoroutine::State>& st) {
  GuestRef task, loop;
  {
    std::lock_guard lock(st->m);
    if (st->finished) return;
    st->cancelled = true;  // a start still queued is dropped by the loop
    task = st->task;
    loop = st->loop;
  }
  if (!interpreter_alive()) return;
  WithGil gil;
  if (task) {
    // Tasks are not thread-safe: cancel from the loop's own thread.
    Ref cancel = Ref::steal(PyObject_GetAttrString(task.get(), "cancel"));
    PyObject* r = cancel ? PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O", cancel.get()) : nullptr;
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  } else if (PyObject* cf = st->concurrent_future.get()) {
    PyObject* r = PyObject_CallMethod(cf, "cancel", nullptr);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
}

}  // namespace

PendingCoroutine PendingCoroutine::schedule(PyObject* coro) {
  const PyFns& fns = py_fns();
  Ref loop, context;
  const runtime::TaskLocals& locals = runtime::current_locals();
  auto task_loop = locals.get(kTaskLoop);
  auto task_context = locals.get(kTaskContext);
  if (task_loop && task_context) {
    loop = task_loop->ref();
    context = task_context->ref();
  } else {
    loop = check(PyObject_CallNoArgs(fns.get_running_loop.get()));
    context = check(PyObject_CallNoArgs(fns.copy_context.get()));
  }
  auto st = std::make_shared<State>();
  auto [tx, rx] = runtime::oneshot::channel<PyOutcome>();
  st->sender.emplace(std::move(tx));
  st->receiver.emplace(std::move(rx));
  if (auto waker = existing_waker(loop.get())) {
    // The loop already watches our eventfd: hand the coroutine over there, cheaper than
    // run_coroutine_threadsafe's chain of futures.
    st->loop = GuestRef(loop);
    waker->push(CoroutineStart{GuestRef(coro), GuestRef(context), GuestRef(loop), st});
    return PendingCoroutine(std::move(st));
  }
  // Scheduling from inside the context makes the loop's task run in (a copy of) it.
  Ref cfut = check(PyObject_CallMethod(context.get(), "run", "OOO", fns.run_coroutine_threadsafe.get(), coro,
                                       loop.get()));
  st->concurrent_future = GuestRef(cfut);
  Ref callback = bound_function(&coroutine_done_def, st);
  Ref added = check(PyObject_CallMethod(cfut.get(), "add_done_callback", "O", callback.get()));
  return PendingCoroutine(std::move(st));
}

PendingCoroutine::~PendingCoroutine() {
  if (st_) cancel_concurrent_future(st_);
}

Task<PyOutcome> PendingCoroutine::wait() {
  auto st = st_;
  std::optional<runtime::oneshot::Receiver<PyOutcome>> rx;
  {
    std::lock_guard lock(st->m);
    rx.swap(st->receiver);
  }
  if (!rx) throw std::logic_error("PendingCoroutine awaited twice");
  auto r = co_await rx->recv();
  if (!r) {
    cancel_concurrent_future(st);
    if (r.error() == boost::asio::error::operation_aborted) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    throw std::runtime_error("the event loop dropped a coroutine before it finished");
  }
  co_return std::move(*r);
}

void raise_block_failure(const runtime::JoinError& error) {
  if (error.code() == runtime::runtime_errc::blocking_on_runtime_thread) {
    raise(PyExc_RuntimeError, "cannot block on a kelvo runtime from one of its own threads");
  }
  throw std::runtime_error(fmt::format("native task failed: {}", error.to_string()));
}

}  // namespace kelvo::py
