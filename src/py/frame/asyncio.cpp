#include "py/frame/asyncio.hpp"

#include <fmt/format.h>

#include <mutex>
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
State& capsule_state(PyObject* cap) {
  return **static_cast<std::shared_ptr<State>*>(PyCapsule_GetPointer(cap, nullptr));
}

// ---------------------------------------------------------------------------------------
// Python → native

struct AwaitState {
  GuestRef future;
  GuestRef loop;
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

// Runs on a bridge worker: builds the Python outcome under the GIL and hands it to the loop.
void deliver(AwaitState& st, CompletionPtr completion, std::string failure) {
  if (!interpreter_alive()) return;
  WithGil gil;
  Ref payload;
  bool is_error = false;
  try {
    if (completion) {
      payload = completion->make();
    } else {
      set_panic(failure);
      throw PyErrorSet{};
    }
  } catch (...) {
    translate_current_exception();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    payload = Ref::steal(value);
    is_error = true;
  }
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
  deliver(*st, std::move(completion), std::move(failure));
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
  Ref callback = bound_function(&done_def, st);
  Ref added = check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));

  runtime::TaskLocals locals = runtime::TaskLocals()
                                   .with(kTaskLoop, std::make_shared<GuestRef>(loop))
                                   .with(kTaskContext, std::make_shared<GuestRef>(context));
  runtime::JoinHandle<void> handle;
  {
    // The worker may need the GIL at once; don't make it wait for this thread.
    WithoutGil nogil;
    handle = runtime::spawn_with_locals(bridge_runtime(), std::move(locals), awaitable_body(st, std::move(work)));
  }
  std::lock_guard lock(st->m);
  st->handle.emplace(std::move(handle));
  return future;
}

// ---------------------------------------------------------------------------------------
// Native → Python

struct PendingCoroutine::State {
  std::mutex m;
  std::optional<runtime::oneshot::Sender<PyOutcome>> sender;
  std::optional<runtime::oneshot::Receiver<PyOutcome>> receiver;
  GuestRef concurrent_future;
  bool finished = false;
};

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

void cancel_concurrent_future(const std::shared_ptr<PendingCoroutine::State>& st) {
  {
    std::lock_guard lock(st->m);
    if (st->finished) return;
  }
  if (!interpreter_alive()) return;
  WithGil gil;
  if (PyObject* cf = st->concurrent_future.get()) {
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
