// The guest call path.
//
// A call is one GuestCall, moved through these phases under its mutex:
//
//   queued ──job starts──▶ building ──arguments built──▶ running ──▶ completed
//      │                      │                            │
//      └─cancel: completed    └─cancel: deferred until     └─cancel: completed at once;
//        at once, the job        the arguments are built       the Python task of a
//        never begins            (they may borrow from the     coroutine is cancelled,
//                                caller), then completed;      a synchronous method runs
//                                the method is not called      on and its result is dropped
//
// Invariants:
// - The awaiting task is completed exactly once (`completed`), by the job, by the loop's
//   thread when a coroutine ends, or by its cancellation; the others then find nothing to do.
//   A coroutine's value that finds the call completed (or gone) goes to the adapter's
//   `unclaimed`, so that nothing the guest handed over is lost unnoticed.
// - make_args runs only in `building`, so only while the awaiting caller is still suspended.
// - Synchronous Python code runs in the guest lane (runtime/lane.hpp), at the base of the thread
//   that made the call (a runtime worker once its handler has returned, a pool thread), never
//   inside an event loop's handler; calls that find the lane taken run on its thread, one after
//   another. Each call's task goes on as soon as the call returns, on that same thread, with the
//   GIL let go of first (runtime::InlineTaskScope), before the lane's next call.
// - Around the call into user code the thread holds no owning reference in a destructor that
//   would touch Python, so the interpreter may end the thread there during finalization.
//
// The synchronous path (call_guest_sync) shares the Python part (prepare, call_user) and has
// no phases: its caller waits for it, on this thread or for a pool job.
#include "py/guest/conv_helpers.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "py/frame/asyncio.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/keys.hpp"
#include "py/frame/made_once.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/locals_executor.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/fork_quiet.hpp"
#include "runtime/held_work.hpp"
#include "runtime/lane.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::py::guest {

std::string GuestError::protocol_text() const {
  if (step == GuestStep::Await) return "RuntimeError: " + text;
  return text;
}

AgentError GuestError::to_error(ErrorKind kind, std::string message) const {
  return AgentError(kind, std::move(message)).with_origin(origin);
}

GuestError take_guest_error(GuestStep step) {
  TakenError taken = take_pending_error();
  return GuestError{step, std::move(taken.text), std::move(taken.origin)};
}

namespace {

// The attribute `name` of `obj` into `out` (1), or none (0) without making the AttributeError
// a plain miss would raise (a guest call looks up a method most callables lack, every call);
// -1 with the error set when the lookup failed otherwise.
int lookup_attr(PyObject* obj, const char* name, PyObject** out) {
  PyObject* key = key_object(name);
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, key, out);
#else
  return _PyObject_LookupAttr(obj, key, out);
#endif
}

// As Python's hasattr: only an AttributeError means absent; any other failure is raised.
bool has_attr(PyObject* target, const char* method) {
  PyObject* attr = nullptr;
  int found = lookup_attr(target, method, &attr);
  if (found > 0) {
    Py_DECREF(attr);
    return true;
  }
  if (found < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_pending();
    PyErr_Clear();
  }
  return false;
}

// The attribute, or null when the lookup fails in any way (as PyObject_HasAttrString reads it).
Ref attr_or_null(PyObject* target, const char* method) {
  PyObject* attr = nullptr;
  if (lookup_attr(target, method, &attr) < 0) PyErr_Clear();
  return Ref::steal(attr);
}

bool has_attr_leniently(PyObject* target, const char* method) { return static_cast<bool>(attr_or_null(target, method)); }

}  // namespace

Ref resolve_instance(PyObject* target, const char* method, Resolve rule) {
  switch (rule) {
    case Resolve::MethodOrFactory:
      if (has_attr(target, method)) return Ref::borrow(target);
      if (PyCallable_Check(target)) return check(PyObject_CallNoArgs(target));
      raise(PyExc_TypeError, fmt::format("guest target is not callable and has no `{}` method", method));
    case Resolve::ToolInstance:
      if (!PyCallable_Check(target) || has_attr_leniently(target, method)) return Ref::borrow(target);
      return check(PyObject_CallNoArgs(target));
    case Resolve::MethodOrSelf:
      // An object that is neither gets the interpreter's own "not callable" TypeError.
      if (has_attr_leniently(target, method) || PyCallable_Check(target)) return Ref::borrow(target);
      return check(PyObject_CallNoArgs(target));
    case Resolve::MethodOrFactoryOrTarget:
      // As Python's hasattr: only an AttributeError means absent.
      if (has_attr(target, method)) return Ref::borrow(target);
      if (PyCallable_Check(target)) return check(PyObject_CallNoArgs(target));
      return Ref::borrow(target);
    case Resolve::OptionalMethod: {
      if (has_attr(target, method)) return Ref::borrow(target);
      if (!PyCallable_Check(target)) return Ref();
      Ref made = check(PyObject_CallNoArgs(target));
      if (!has_attr(made.get(), method)) return Ref();
      return made;
    }
    case Resolve::Target:
    case Resolve::Attribute:
      return Ref::borrow(target);
  }
  return Ref::borrow(target);
}

Ref resolve_guest_instance(PyObject* target, const char* method) {
  return resolve_instance(target, method, Resolve::MethodOrFactory);
}

GuestResult read_json(PyObject* value) {
  try {
    return GuestResult(boost::system::in_place_value, py_to_json(value));
  } catch (const PyErrorSet&) {
    return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result));
  }
}

namespace {

// Whether `fn` is inspect's own iscoroutine, unreplaced, over the interpreter's own coroutine type:
// its answer is then isinstance(obj, types.CoroutineType), which is asked here without a frame of
// Python. The one function seen to be so is remembered; anything else is called as it is.
bool is_inspects_own(PyObject* inspect, PyObject* fn) {
  static PyObject* own = nullptr;  // held for the life of the process
  if (fn == own) {
    // types.CoroutineType may have been replaced since, and the function would see that.
    Ref types = Ref::steal(PyObject_GetAttr(inspect, key_object("types")));
    if (!types) {
      PyErr_Clear();
      return false;
    }
    Ref type = Ref::steal(PyObject_GetAttr(types.get(), key_object("CoroutineType")));
    if (!type) PyErr_Clear();
    return type.get() == reinterpret_cast<PyObject*>(&PyCoro_Type);
  }
  if (own != nullptr || !PyFunction_Check(fn)) return false;
  Ref module = Ref::steal(PyObject_GetAttr(fn, key_object("__module__")));
  Ref name = Ref::steal(PyObject_GetAttr(fn, key_object("__qualname__")));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "inspect") != 0 ||
      PyUnicode_CompareWithASCIIString(name.get(), "iscoroutine") != 0) {
    return false;
  }
  own = fn;
  Py_INCREF(fn);  // kept, so that the address is never another object's
  return is_inspects_own(inspect, fn);
}

}  // namespace

bool is_coroutine(PyObject* obj) {
  // The protocol asks inspect each time; a real coroutine object answers without it.
  if (PyCoro_CheckExact(obj)) return true;
  Ref inspect = import_module("inspect");
  Ref iscoroutine = check(PyObject_GetAttr(inspect.get(), key_object("iscoroutine")));
  if (is_inspects_own(inspect.get(), iscoroutine.get())) {
    const int truth = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(&PyCoro_Type));
    if (truth < 0) rethrow_pending();
    return truth == 1;
  }
  Ref answer = check(PyObject_CallOneArg(iscoroutine.get(), obj));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) rethrow_pending();
  return truth == 1;
}

namespace {

// `async def` around any awaitable, so that the call path can run it like a coroutine.
// Made once and kept for the life of the process.
PyObject* await_any_function() {
  static PyObject* fn = nullptr;
  return made_once(fn, [] {
    Ref globals = check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref done = check(PyRun_String("async def _kelvo_await_any(aw):\n    return await aw\n", Py_file_input,
                                  globals.get(), globals.get()));
    PyObject* f = PyDict_GetItemString(globals.get(), "_kelvo_await_any");
    if (f == nullptr) throw std::runtime_error("could not define the awaiting helper");
    return Py_NewRef(f);
  });
}

}  // namespace

Ref awaitable_as_coroutine(PyObject* obj) {
  if (is_coroutine(obj)) return Ref::borrow(obj);
  Ref inspect = import_module("inspect");
  Ref isawaitable = check(PyObject_GetAttrString(inspect.get(), "isawaitable"));
  Ref answer = check(PyObject_CallOneArg(isawaitable.get(), obj));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) rethrow_pending();
  if (truth == 0) return Ref::borrow(obj);
  return check(PyObject_CallOneArg(await_any_function(), obj));
}

namespace {

namespace asio = boost::asio;

using Handler = asio::any_completion_handler<void(std::optional<GuestResult>)>;

runtime::BlockingPool& guest_pool() {
  // Every thread waits in user code or for the GIL, not on a core. A call that finds every
  // thread busy gets a new one (its job may be what a busy one waits for), up to the limit.
  static auto* pool = new runtime::BlockingPool(
      "kelvo-py-guest", kGuestPoolThreadLimit,
      runtime::BlockingPool::Warning{runtime::kGuestPoolWarnAbove, "kelvo_agents_py::guest_pool"});
  return *pool;
}

// Every synchronous guest call goes through the one lane: the GIL is the resource its jobs
// share.
runtime::Lane& guest_lane() {
  static auto* lane = new runtime::Lane(guest_pool(), runtime::Lane::Options{runtime::kLaneOverrun});
  return *lane;
}

GuestResult failed(GuestError e) { return GuestResult(boost::system::in_place_error, std::move(e)); }

GuestResult closing_failure() {
  return failed(GuestError{GuestStep::Call, "RuntimeError: the Python interpreter is shutting down", nullptr});
}

struct GuestCall {
  enum class Phase { Queued, Building, Running };

  GuestRef target;
  const char* method = "";
  Resolve rule = Resolve::MethodOrFactory;
  Awaiting awaiting = Awaiting::Coroutines;
  MakeArgs make_args;
  ReadResult read;
  ReadResult read_awaited;  // what a returned coroutine gave; `read` when unset
  // Shared with the coroutine's completion, which may come after the call is gone.
  std::shared_ptr<const Unclaimed> unclaimed;
  runtime::TaskLocals locals;
  GuestRef context;
  std::uint64_t task = 0;

  std::mutex m;
  Phase phase = Phase::Queued;
  bool cancelled = false;
  bool completed = false;
  std::optional<Handler> handler;
  asio::any_io_executor handler_executor;  // the awaiting task's own executor
  std::shared_ptr<CoroutineHandoff> handoff;
};
using CallPtr = std::shared_ptr<GuestCall>;

// The awaiting task's handler, taken out unless someone already completed the call.
std::optional<Handler> claim(GuestCall& c) {
  std::optional<Handler> h;
  std::lock_guard lock(c.m);
  if (c.completed) return h;
  c.completed = true;
  h.swap(c.handler);
  return h;
}

// Resumes the awaiting task with `r`. `here`: on this thread when it is free (never from
// inside its own cancellation handler).
void resume(const CallPtr& c, Handler h, std::optional<GuestResult> r, bool here) {
  const asio::any_io_executor& ex = c->handler_executor;
  auto step = [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
  if (here) {
    runtime::InlineTaskScope inline_here(c->task);
    asio::dispatch(ex, std::move(step));
  } else {
    asio::post(ex, std::move(step));
  }
}

// Completes the awaiting task unless someone already did.
void complete(const CallPtr& c, std::optional<GuestResult> r, bool here) {
  if (std::optional<Handler> h = claim(*c)) resume(c, std::move(*h), std::move(r), here);
}

// Runs on the awaiting task's strand.
void cancel(const CallPtr& c) {
  bool now;
  std::shared_ptr<CoroutineHandoff> handoff;
  {
    std::lock_guard lock(c->m);
    if (c->completed) return;
    c->cancelled = true;
    now = c->phase != GuestCall::Phase::Building;
    handoff = c->handoff;
  }
  if (handoff) handoff->cancel();
  if (now) complete(c, std::nullopt, false);
}

// The owned references of one call into user code, kept as plain pointers: dropped by hand
// on every ordinary path, left alone if the interpreter ends the thread inside the call.
// Dropping them may run a finalizer (a factory's per-call instance): not noexcept.
struct RawCall {
  PyObject* fn = nullptr;
  std::vector<PyObject*> argv;
  bool value_only = false;  // `fn` is the value itself (a plain attribute), not called
  void release() {
    Py_XDECREF(fn);
    for (PyObject* a : argv) Py_XDECREF(a);
    fn = nullptr;
    argv.clear();
  }
};

PyObject* call_user(RawCall& call) {
  if (call.value_only) return Py_NewRef(call.fn);
  GuestCodeSection in_guest_code;
  return PyObject_Vectorcall(call.fn, call.argv.data(), call.argv.size(), nullptr);
}

// An adapter's reader runs user code too (iterating a generator, a __bool__): like the call,
// the shutdown hook does not wait for it.
GuestResult read_guest_value(const ReadResult& read, PyObject* value) {
  GuestCodeSection in_guest_code;
  return read(value);
}

// Looks the method up (or takes the instance itself) and moves everything into `call`.
void prepare(RawCall& call, Resolve rule, const char* method, Ref instance, std::vector<Ref> args) {
  Ref fn;
  if (rule == Resolve::Target) {
    fn = std::move(instance);
  } else if (rule == Resolve::MethodOrSelf) {
    fn = attr_or_null(instance.get(), method);
    if (!fn) fn = std::move(instance);
  } else {
    fn = check(PyObject_GetAttr(instance.get(), key_object(method)));
    if (rule == Resolve::Attribute && !PyCallable_Check(fn.get())) call.value_only = true;
  }
  call.argv.reserve(args.size());
  for (Ref& a : args) call.argv.push_back(a.release());
  call.fn = fn.release();
}

// Whether a family builds its arguments before it resolves the instance (see MakeArgs).
bool args_first(Resolve rule) {
  return rule == Resolve::ToolInstance || rule == Resolve::MethodOrSelf || rule == Resolve::MethodOrFactoryOrTarget;
}

// Resolves the instance, builds the arguments and moves the call into `call`: nothing to
// call when the rule skips it. The failure of any of these is a GuestError of the Call step.
std::optional<GuestError> build_call(RawCall& call, PyObject* target, const char* method, Resolve rule,
                                     const MakeArgs& make_args) {
  try {
    std::vector<Ref> args;
    Ref instance;
    if (args_first(rule)) {
      if (make_args) args = make_args();
      instance = resolve_instance(target, method, rule);
    } else {
      instance = resolve_instance(target, method, rule);
      if (instance && make_args) args = make_args();
    }
    if (instance) prepare(call, rule, method, std::move(instance), std::move(args));
    return std::nullopt;
  } catch (const PyErrorSet&) {
    call.release();
    return take_guest_error(GuestStep::Call);
  }
}

// Requires the GIL. Enters a copy of `context` when there is one: the entered context (to
// be left with leave_context), null without one; throws PyErrorSet when entering fails.
PyObject* enter_context_copy(const GuestRef& context) {
  if (!context) return nullptr;
  PyObject* copy = PyContext_Copy(context.get());
  if (copy == nullptr) rethrow_pending();
  if (PyContext_Enter(copy) < 0) {
    Py_DECREF(copy);
    rethrow_pending();
  }
  return copy;
}

// Requires the GIL. Not a destructor on purpose: a thread the interpreter ends inside the
// call leaves the context where it is. Not noexcept: the context's values go with it.
void leave_context(PyObject*& context) {
  if (context == nullptr) return;
  if (PyContext_Exit(context) < 0) PyErr_Clear();
  Py_DECREF(context);
  context = nullptr;
}

// What the Python part of a call came to.
struct Step {
  enum Kind { Finished, Handed, Cancelled } kind = Finished;
  std::optional<GuestResult> result;
};

Step finished(GuestResult r) { return Step{Step::Finished, std::move(r)}; }

// On the loop's thread, with the GIL: the awaiting task goes on on a worker of its own
// runtime, never here, since its next steps may wait for a synchronous guest that needs this
// very loop.
void resume_off_loop(const CallPtr& c, Handler h, GuestResult r) { resume(c, std::move(h), std::move(r), false); }

// GIL held. A value nobody waits for any more goes to the adapter's `unclaimed`, if any.
void leave_unclaimed(const std::shared_ptr<const Unclaimed>& unclaimed, PyObject* value) {
  if (value != nullptr && unclaimed) (*unclaimed)(value);
}

void on_coroutine_done(const std::weak_ptr<GuestCall>& weak, const std::shared_ptr<const Unclaimed>& unclaimed,
                       PyObject* value, PyObject* exception) {
  CallPtr c = weak.lock();
  if (!c) {
    leave_unclaimed(unclaimed, value);
    return;
  }
  if (value == nullptr && exception == nullptr) {
    // The task was destroyed unfinished (its loop closed without cancelling it): the call is
    // dropped as a cancelled one is.
    complete(c, std::nullopt, false);
    return;
  }
  GuestResult r = exception != nullptr
                      ? failed(GuestError{GuestStep::Await, describe_exception(exception), coroutine_origin_of(exception)})
                      : (c->read_awaited ? c->read_awaited(value) : c->read(value));
  // Claimed only now, so that a cancellation that completed the call while the value was
  // being read is seen here, with the value still in hand.
  std::optional<Handler> h = claim(*c);
  if (!h) {
    leave_unclaimed(unclaimed, value);
    return;
  }
  resume_off_loop(c, std::move(*h), std::move(r));
}

// The synchronous Python part of a call, with the GIL held, in a copy of the caller's context.
Step run_python(const CallPtr& cp) {
  GuestCall& c = *cp;
  PyObject* context = nullptr;
  try {
    context = enter_context_copy(c.context);
  } catch (const PyErrorSet&) {
    return finished(failed(take_guest_error(GuestStep::Call)));
  }
  auto leave = [&] { leave_context(context); };

  Ref returned;
  {
    RawCall call;
    std::optional<GuestError> error = build_call(call, c.target.get(), c.method, c.rule, c.make_args);
    bool cancelled;
    {
      std::lock_guard lock(c.m);
      c.phase = GuestCall::Phase::Running;
      cancelled = c.cancelled;
    }
    c.make_args = nullptr;
    if (cancelled) {
      call.release();
      leave();
      return Step{Step::Cancelled, std::nullopt};
    }
    if (error) {
      leave();
      return finished(failed(std::move(*error)));
    }
    // No function: the rule skipped the call (an optional hook the instance lacks).
    PyObject* result = call.fn != nullptr ? call_user(call) : Py_NewRef(Py_None);
    call.release();
    if (!interpreter_alive()) {
      // Finalization has begun: leave every object where it is and get out of Python.
      leave();
      return finished(closing_failure());
    }
    leave();
    if (result == nullptr) return finished(failed(take_guest_error(GuestStep::Call)));
    returned = Ref::steal(result);
  }
  leave();

  if (c.awaiting == Awaiting::Awaitables) {
    // Part of the call: what the method returned has not finished yet.
    try {
      returned = awaitable_as_coroutine(returned.get());
    } catch (const PyErrorSet&) {
      return finished(failed(take_guest_error(GuestStep::Call)));
    }
  }

  if (c.awaiting == Awaiting::Nothing) return finished(read_guest_value(c.read, returned.get()));
  bool coroutine;
  try {
    coroutine = is_coroutine(returned.get());
  } catch (const PyErrorSet&) {
    return finished(failed(take_guest_error(GuestStep::Inspect)));
  }
  if (!coroutine) return finished(read_guest_value(c.read, returned.get()));

  {
    std::lock_guard lock(c.m);
    if (c.cancelled) {
      PyObject* r = PyObject_CallMethod(returned.get(), "close", nullptr);
      if (r == nullptr) PyErr_Clear();
      Py_XDECREF(r);
      return Step{Step::Handed, std::nullopt};  // the cancellation completed the call
    }
  }
  std::shared_ptr<CoroutineHandoff> handoff;
  try {
    std::weak_ptr<GuestCall> weak = cp;
    handoff = CoroutineHandoff::start(returned.get(),
                                      [weak, unclaimed = c.unclaimed](PyObject* value, PyObject* exception) {
                                        on_coroutine_done(weak, unclaimed, value, exception);
                                      });
  } catch (const PyErrorSet&) {
    return finished(failed(take_guest_error(GuestStep::Inspect)));
  }
  bool cancel_now;
  {
    std::lock_guard lock(c.m);
    c.handoff = handoff;
    cancel_now = c.cancelled;
  }
  if (cancel_now) handoff->cancel();
  return Step{Step::Handed, std::nullopt};
}

// Takes the GIL for a guest call in the lane. Waiting for it is a wait every call shares,
// which the lane does not count as this call's own; the references other threads queued are
// let go of after it, counted like the call, since their finalizers are user code too. The
// caller holds a runtime::ForkQuiet around this and the Python it runs, having made its thread
// state first (prepare_thread_state): a fork happens while the forking thread holds the GIL,
// so such a thread is either waiting for it or in Python that gave it up, and holds no lock
// the child could need.
void take_gil_for_call(std::optional<WithGil>& gil) {
  {
    runtime::Lane::SharedWait for_the_lock;
    gil.emplace(WithGil::KeepDeferred{});
  }
  apply_deferred_decrefs();
}

// One call's job in the lane. Its task goes on right here once the call has returned, with
// the GIL let go of first, before the lane moves on to the next call: a call waiting behind it
// never holds its outcome back, and the task's next guest call queues in the lane.
void run_call_job(const CallPtr& c) {
  {
    std::lock_guard lock(c->m);
    if (c->cancelled) return;  // completed by the cancellation; nothing begins
    if (task_cancelled(c->locals)) {
      // Its awaitable was cancelled; the abort is on its way to the task.
      c->cancelled = true;
      c->phase = GuestCall::Phase::Running;
    } else {
      c->phase = GuestCall::Phase::Building;
    }
  }
  Step step{Step::Cancelled, std::nullopt};
  if (c->phase != GuestCall::Phase::Running) {
    runtime::LocalsScope locals(c->locals);
    try {
      prepare_thread_state();
      runtime::ForkQuiet quiet;  // until the GIL is let go of again (destroyed after `gil`)
      std::optional<WithGil> gil;
      take_gil_for_call(gil);
      step = run_python(c);
    } catch (const InterpreterClosing&) {
      step = finished(closing_failure());
    } catch (const std::exception& e) {
      // A native fault of the binding code (out of memory, a failed check): the call fails
      // instead of leaving its caller waiting.
      step = finished(failed(GuestError{GuestStep::Call, fmt::format("internal error: {}", e.what()), nullptr}));
    }
    std::lock_guard lock(c->m);
    c->phase = GuestCall::Phase::Running;
  }
  if (step.kind == Step::Finished) complete(c, std::move(step.result), true);
  if (step.kind == Step::Cancelled) complete(c, std::nullopt, true);
}

runtime::Lane::Job call_job(CallPtr c) {
  return runtime::Lane::Job([c = std::move(c)] { run_call_job(c); });
}

// The call batch of the handler running on this thread: the calls it made so far, which its
// base job puts into the lane once the handler has returned.
thread_local std::vector<CallPtr>* tl_call_batch = nullptr;

// A guest call runs on the thread that makes it, once the handler it is in has returned (at
// the thread's base, outside every frame of the event loop), together with the other calls
// that handler made, in the order they were made; on a thread in the lane (carrying on a task
// whose call just ended) it queues there; on a thread without a base, a pool thread takes it
// through the lane.
void submit_call(CallPtr c) {
  if (runtime::Lane::in_lane()) {
    guest_lane().submit(call_job(std::move(c)));
    return;
  }
  if (tl_call_batch != nullptr && runtime::has_job_at_base()) {
    tl_call_batch->push_back(std::move(c));
    return;
  }
  auto batch = std::make_shared<std::vector<CallPtr>>();
  batch->push_back(c);
  runtime::detail::MoveOnlyJob at_base([batch] {
    tl_call_batch = nullptr;
    std::vector<runtime::Lane::Job> jobs;
    for (CallPtr& call : *batch) jobs.push_back(call_job(std::move(call)));
    batch->clear();
    guest_lane().run_or_queue(std::move(jobs));
  });
  if (runtime::run_at_base(at_base)) {
    tl_call_batch = batch.get();
    return;
  }
  guest_lane().submit(call_job(std::move(c)));
}

// Before this thread blocks (runtime/held_work.hpp): its handler's call batch goes into the lane
// now, ahead of what it will wait for, instead of waiting out the block.
void hand_off_call_batch() {
  if (tl_call_batch == nullptr || tl_call_batch->empty()) return;
  std::vector<CallPtr> calls;
  calls.swap(*tl_call_batch);
  for (CallPtr& call : calls) guest_lane().submit(call_job(std::move(call)));
}

[[maybe_unused]] const bool call_batch_hand_off = (runtime::on_hand_off(&hand_off_call_batch), true);

Task<GuestResult> run_call(CallPtr c) {
  auto ex = co_await asio::this_coro::executor;
  c->task = runtime::task_id_of(ex);
  c->locals = runtime::current_locals();
  if (auto context = c->locals.get(kTaskContext)) c->context = *context;
  auto initiate = [c](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor handler_ex = asio::get_associated_executor(handler);
    {
      std::lock_guard lock(c->m);
      c->handler_executor = std::move(handler_ex);
      c->handler.emplace(std::move(handler));
    }
    if (slot.is_connected()) {
      std::weak_ptr<GuestCall> weak = c;
      slot.assign([weak](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        if (CallPtr call = weak.lock()) cancel(call);
      });
    }
    submit_call(c);
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<GuestResult>)>(
      std::move(initiate), asio::use_awaitable);
  std::optional<GuestResult> r = co_await std::move(op);
  if (!r) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}

}  // namespace

Task<GuestResult> invoke_guest_call(GuestRef target, const char* method, MakeArgs make_args, GuestCallSpec spec) {
  auto c = std::make_shared<GuestCall>();
  c->target = std::move(target);
  c->method = method;
  c->rule = spec.rule;
  c->awaiting = spec.awaiting;
  c->make_args = std::move(make_args);
  c->read = spec.read ? std::move(spec.read) : ReadResult(read_json);
  c->read_awaited = std::move(spec.read_awaited);
  if (spec.unclaimed) c->unclaimed = std::make_shared<const Unclaimed>(std::move(spec.unclaimed));
  co_return co_await run_call(std::move(c));
}

Task<GuestResult> invoke_guest_reading(GuestRef target, const char* method, MakeArgs make_args, Resolve rule,
                                       ReadResult read, ReadResult read_awaited) {
  return invoke_guest_call(std::move(target), method, std::move(make_args),
                           GuestCallSpec{rule, Awaiting::Coroutines, std::move(read), std::move(read_awaited)});
}

Task<GuestResult> invoke_guest_reading(GuestRef target, const char* method, MakeArgs make_args, Resolve rule,
                                       ReadResult read) {
  return invoke_guest_reading(std::move(target), method, std::move(make_args), rule, std::move(read), nullptr);
}

Task<GuestResult> invoke_guest(GuestRef target, const char* method, MakeArgs make_args, Resolve rule) {
  return invoke_guest_reading(std::move(target), method, std::move(make_args), rule, read_json, nullptr);
}

namespace {

// The Python part of a synchronous call, with the GIL held, in `context` (a copy of it).
// `pooled`: on a pool thread, which leaves everything where it is when finalization began
// during the call (see run_python); the caller's own thread carries on.
GuestResult run_sync_python(PyObject* target, const char* method, const MakeArgs& make_args, Resolve rule,
                            const ReadResult& read, const GuestRef& context, bool pooled) {
  PyObject* entered = nullptr;
  try {
    entered = enter_context_copy(context);
  } catch (const PyErrorSet&) {
    return failed(take_guest_error(GuestStep::Call));
  }
  RawCall call;
  if (std::optional<GuestError> error = build_call(call, target, method, rule, make_args)) {
    leave_context(entered);
    return failed(std::move(*error));
  }
  PyObject* result = call.fn != nullptr ? call_user(call) : Py_NewRef(Py_None);
  call.release();
  if (pooled && !interpreter_alive()) return closing_failure();
  leave_context(entered);
  if (result == nullptr) return failed(take_guest_error(GuestStep::Call));
  Ref returned = Ref::steal(result);
  return read_guest_value(read, returned.get());
}

// A synchronous call handed to the pool, and the thread waiting for it.
struct SyncCall {
  std::mutex m;
  std::condition_variable cv;
  std::optional<GuestResult> result;

  void finish(GuestResult r) {
    std::lock_guard lock(m);
    result.emplace(std::move(r));
    cv.notify_one();
  }
};

}  // namespace

GuestResult call_guest_sync(GuestRef target, const char* method, MakeArgs make_args, Resolve rule, ReadResult read) {
  return call_guest_sync(std::move(target), method, std::move(make_args), rule, std::move(read), nullptr);
}

GuestResult call_guest_sync(GuestRef target, const char* method, MakeArgs make_args, Resolve rule, ReadResult read,
                            OnBehalf on_behalf) {
  if (!read) read = read_json;
  if (may_run_python_here()) {
    try {
      WithGil gil;
      return run_sync_python(target.get(), method, make_args, rule, read, GuestRef(), false);
    } catch (const InterpreterClosing&) {
      return closing_failure();
    }
  }
  // This thread may not run Python (a handler of an event loop, task steps on its stack): the
  // lane does, in a copy of the caller's context, while this thread waits without the GIL. The
  // job refers to this frame, which lives until the job has let go of it.
  auto waiting = std::make_shared<SyncCall>();
  runtime::TaskLocals locals = runtime::current_locals();
  GuestRef context;
  if (auto task_context = locals.get(kTaskContext)) context = *task_context;
  runtime::Lane::Job job([&, waiting] {
    // Whatever ends the job (the interpreter ending the thread included) answers the caller.
    struct Answer {
      SyncCall& call;
      std::optional<GuestResult> result;
      ~Answer() { call.finish(result ? std::move(*result) : closing_failure()); }
    } answer{*waiting, std::nullopt};
    runtime::LocalsScope scope(locals);
    try {
      auto run = [&] {
        prepare_thread_state();
        runtime::ForkQuiet quiet;
        std::optional<WithGil> gil;
        take_gil_for_call(gil);
        answer.result = run_sync_python(target.get(), method, make_args, rule, read, context, true);
      };
      if (on_behalf) {
        on_behalf(run);
      } else {
        run();
      }
    } catch (const InterpreterClosing&) {
      answer.result = closing_failure();
    } catch (const std::exception& e) {
      answer.result = failed(GuestError{GuestStep::Call, fmt::format("internal error: {}", e.what()), nullptr});
    }
  });
  // What this thread holds for others goes ahead of the call it waits for (a thread in the lane,
  // carrying on a task whose step asks this, would wait behind itself).
  runtime::hand_off_held_work();
  guest_lane().submit(std::move(job));
  runtime::BlockingWait blocked(false);
  std::unique_lock lock(waiting->m);
  waiting->cv.wait(lock, [&] { return waiting->result.has_value(); });
  return std::move(*waiting->result);
}

}  // namespace kelvo::py::guest
