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
// - Synchronous Python code runs on the guest pool, never on an event thread; the GIL is
//   released before the awaiting task is resumed, which happens on that same thread when
//   the task is free (runtime::InlineTaskScope), saving a wake-up.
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
#include "py/frame/loop_waker.hpp"
#include "py/frame/made_once.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/locals_executor.hpp"
#include "runtime/runner_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/spin.hpp"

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
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) return -1;
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(obj, key, out);
#else
  int found = _PyObject_LookupAttr(obj, key, out);
#endif
  Py_DECREF(key);
  return found;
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

bool is_coroutine(PyObject* obj) {
  // The protocol asks inspect each time; a real coroutine object answers without it.
  if (PyCoro_CheckExact(obj)) return true;
  Ref inspect = import_module("inspect");
  Ref iscoroutine = check(PyObject_GetAttrString(inspect.get(), "iscoroutine"));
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
  static auto* pool = new runtime::BlockingPool("kelvo-py-guest", kGuestPoolThreadLimit,
                                                runtime::BlockingPool::Warning{256, "kelvo_agents_py::guest_pool"});
  return *pool;
}

// Guest jobs go to one runner thread first, which runs them back to back while they finish
// quickly (no thread switch, and no hand-over of the GIL, per call); a job that runs past half
// a millisecond (blocked in I/O, or in a nested call waiting for a job queued after it) has the
// rest of the queue handed to the pool, so that blocking guests still overlap.
void end_gil_batch();

runtime::RunnerPool& guest_runner() {
  static auto* runner = new runtime::RunnerPool(
      "kelvo-py-guest", guest_pool(),
      runtime::RunnerPool::Options{std::chrono::microseconds(500), std::chrono::microseconds(200), &end_gil_batch});
  return *runner;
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
    fn = check(PyObject_GetAttrString(instance.get(), method));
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

// On the loop's thread, with the GIL: resumes the awaiting task on a worker of its own
// runtime, never here, since its next steps may wait for a synchronous guest that needs this
// very loop. The steps often end within microseconds: when no other awaitable of this loop
// is in flight, this thread looks on for that long (without the GIL) and runs what they
// handed the loop (the awaitable's outcome, a coroutine to start) before it goes back to it.
void resume_off_loop(const CallPtr& c, Handler h, GuestResult r) {
  runtime::Runtime* rt = runtime::Runtime::owning(c->handler_executor);
  if (rt == nullptr) {
    resume(c, std::move(h), std::move(r), false);
    return;
  }
  std::shared_ptr<LoopWaker> waker;
  if (auto loop = c->locals.get(kTaskLoop)) waker = LoopWaker::existing(loop->get());
  if (waker && waker->in_flight() > 1) waker.reset();
  auto steps_done = std::make_shared<std::atomic<bool>>(false);
  std::optional<LoopWaker::Looking> looking;
  if (waker) looking.emplace(*waker);
  rt->hand_over(runtime::detail::MoveOnlyJob([c, h = std::move(h), r = std::move(r), steps_done]() mutable {
    resume(c, std::move(h), std::move(r), true);
    steps_done->store(true, std::memory_order_release);
  }));
  if (!waker) return;
  waker->look(kPromptWait, [&] { return steps_done->load(std::memory_order_acquire); }, rt);
  looking.reset();
  waker->run_queued();
}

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
  GuestResult r = exception != nullptr
                      ? failed(GuestError{GuestStep::Await, describe_exception(exception), origin_of(exception)})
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

// While a pool thread resumes the task whose guest call it just finished, the next guest
// call that task makes is kept here and run by the same thread once the task has suspended,
// instead of waking another pool thread for it (and handing it the GIL). Only the first such
// call is kept: a task that starts several calls at once still has them run side by side.
thread_local std::optional<CallPtr>* tl_next_call = nullptr;

class KeepNextCall {
 public:
  explicit KeepNextCall(std::optional<CallPtr>& slot) noexcept : previous_(tl_next_call) { tl_next_call = &slot; }
  ~KeepNextCall() { tl_next_call = previous_; }
  KeepNextCall(const KeepNextCall&) = delete;
  KeepNextCall& operator=(const KeepNextCall&) = delete;

 private:
  std::optional<CallPtr>* previous_;
};

void run_job_once(const CallPtr& c, std::optional<CallPtr>& next);

// Takes the GIL for a guest call on a runner or pool thread. The wait for it is one every
// job shares, which the runner's monitor does not count as the job's own; the references
// other threads queued are let go of after it, counted like the call, since their finalizers
// are user code too.
void take_gil_for_guest(std::optional<WithGil>& gil) {
  {
    runtime::RunnerPool::SharedWait for_the_lock;
    gil.emplace(WithGil::KeepDeferred{});
  }
  apply_deferred_decrefs();
}

// The runner keeps the GIL from one guest call to the next while calls are queued behind
// the one it runs, and resumes their awaiting tasks once it lets go. Taking the GIL per call
// handed it to the loop's thread between two calls, which then held it while the runner
// slept: with many calls in flight the two threads took turns, each waking the other.
// Kept for a few calls and a short time at most, so that the loop's thread waits no longer
// for the GIL than one of the interpreter's own switch intervals allows.
class GilBatch {
 public:
  static constexpr int kMaxCalls = 64;
  static constexpr std::chrono::microseconds kMaxHold{1000};

  // With the GIL not held by this thread, or held by the batch already.
  void enter() {
    if (gil_) {
      // Once the interpreter is closing no call may enter it, as WithGil would refuse.
      if (!interpreter_alive()) throw InterpreterClosing();
      apply_deferred_decrefs();
      return;
    }
    take_gil_for_guest(gil_);
    since_ = std::chrono::steady_clock::now();
    calls_ = 0;
  }
  bool held() const noexcept { return gil_.has_value(); }

  // After a call, the GIL held by the batch: whether to keep it for the next one, leaving
  // this call's completion for end().
  bool keep_for_next() {
    return ++calls_ < kMaxCalls && runtime::RunnerPool::queued_here() > 0 && interpreter_alive() &&
           std::chrono::steady_clock::now() - since_ < kMaxHold;
  }
  void defer(CallPtr c, Step step) { deferred_.emplace_back(std::move(c), std::move(step)); }

  // Lets the GIL go and resumes the tasks whose calls were left for it, in the order the
  // calls ended; `next` keeps the first guest call they make, as after a single call.
  void end(std::optional<CallPtr>* next) {
    gil_.reset();
    std::vector<std::pair<CallPtr, Step>> ended;
    ended.swap(deferred_);
    std::optional<KeepNextCall> keep;
    if (next != nullptr) keep.emplace(*next);
    for (auto& [c, step] : ended) {
      runtime::RunnerPool::note_progress();  // each task resumed is work of its own
      finish_step(c, std::move(step));
    }
  }

  // A runner ended inside a call (the interpreter ended its thread) still resumes the tasks
  // whose calls had finished.
  ~GilBatch() {
    gil_.reset();
    for (auto& [c, step] : deferred_) {
      guest_pool().submit(runtime::BlockingPool::Job(
          [c = std::move(c), step = std::move(step)]() mutable { finish_step(c, std::move(step)); }));
    }
  }

  static void finish_step(const CallPtr& c, Step step) {
    if (step.kind == Step::Finished) complete(c, std::move(step.result), true);
    if (step.kind == Step::Cancelled) complete(c, std::nullopt, true);
  }

 private:
  std::optional<WithGil> gil_;
  std::vector<std::pair<CallPtr, Step>> deferred_;
  std::chrono::steady_clock::time_point since_;
  int calls_ = 0;
};

thread_local GilBatch tl_gil_batch;

// The runner, before it waits for more work.
void end_gil_batch() {
  if (tl_gil_batch.held()) tl_gil_batch.end(nullptr);
}

void submit_call(CallPtr c) {
  if (tl_next_call != nullptr && !*tl_next_call) {
    tl_next_call->emplace(std::move(c));
    return;
  }
  auto placed = guest_runner().submit(runtime::BlockingPool::Job([c = std::move(c)] {
    std::optional<CallPtr> next;
    run_job_once(c, next);
    while (next) {
      CallPtr call = std::move(*next);
      next.reset();
      run_job_once(call, next);
    }
  }));
  // Only a runner that had nothing else to do answers within microseconds.
  if (placed == runtime::RunnerPool::Placed::Runner) expect_prompt_finish();
}

void run_job_once(const CallPtr& c, std::optional<CallPtr>& next) {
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
  Step step;
  // On the runner, calls queued one behind the other share one hold of the GIL.
  const bool batched = runtime::RunnerPool::queued_here() > 0 || tl_gil_batch.held();
  if (c->phase == GuestCall::Phase::Running) {
    if (tl_gil_batch.held()) tl_gil_batch.end(&next);
    KeepNextCall keep(next);
    complete(c, std::nullopt, true);
    return;
  }
  {
    runtime::LocalsScope locals(c->locals);
    try {
      std::optional<WithGil> gil;
      if (batched) {
        tl_gil_batch.enter();
      } else {
        take_gil_for_guest(gil);
      }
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
  if (tl_gil_batch.held()) {
    if (tl_gil_batch.keep_for_next()) {
      tl_gil_batch.defer(c, std::move(step));
      return;
    }
    tl_gil_batch.end(&next);
  }
  // The GIL is released: the awaiting task may resume right here.
  KeepNextCall keep(next);
  GilBatch::finish_step(c, std::move(step));
}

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
  // This thread may not run Python (a runtime thread, task steps on its stack): the pool
  // does, in a copy of the caller's context, while this thread waits without the GIL. The
  // job refers to this frame, which lives until the job has let go of it.
  auto waiting = std::make_shared<SyncCall>();
  runtime::TaskLocals locals = runtime::current_locals();
  GuestRef context;
  if (auto task_context = locals.get(kTaskContext)) context = *task_context;
  guest_runner().submit(runtime::BlockingPool::Job([&, waiting] {
    // Whatever ends the job (the interpreter ending the thread included) answers the caller.
    struct Answer {
      SyncCall& call;
      std::optional<GuestResult> result;
      ~Answer() { call.finish(result ? std::move(*result) : closing_failure()); }
    } answer{*waiting, std::nullopt};
    runtime::LocalsScope scope(locals);
    try {
      auto run = [&] {
        std::optional<WithGil> gil;
        take_gil_for_guest(gil);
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
  }));
  std::unique_lock lock(waiting->m);
  waiting->cv.wait(lock, [&] { return waiting->result.has_value(); });
  return std::move(*waiting->result);
}

}  // namespace kelvo::py::guest
