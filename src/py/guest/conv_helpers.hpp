#pragma once
// The one path by which native code calls a Python guest: resolve the instance by the
// adapter's rule, build the arguments and call the method, then await a returned coroutine
// on the task's event loop, and convert the result to JSON.
//
// Adapters call invoke_guest and turn a GuestError into their own AgentError:
//
//   GuestResult r = co_await invoke_guest(target_, "render", [&] { return std::vector<Ref>{...}; });
//   if (!r) co_return r.error().to_error(ErrorKind::Strategy,
//                                        fmt::format("guest instruction {}: {}", key_, r.error().protocol_text()));
//
// to_error keeps the Python exception as the error's origin, so that the binding layer can
// chain it as `__cause__` when the error is raised back into Python.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "py/frame/ref.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/task.hpp"

namespace kelvo::py::guest {

// The step of a guest call that failed.
enum class GuestStep : std::uint8_t {
  Call,     // resolving the instance, building the arguments, looking up or calling the method
  Inspect,  // inspect.iscoroutine, or handing the coroutine to its event loop
  Await,    // the awaited coroutine raised
  Result,   // the value could not be converted to JSON
};

// A failed guest call.
struct GuestError {
  GuestStep step = GuestStep::Call;
  // The text form of the Python exception: "ValueError: bad".
  std::string text;
  // The Python exception itself (type, value and traceback); null when the failure had no
  // Python exception (the interpreter was shutting down).
  ErrorOriginPtr origin;

  // The text the guest call protocol reports: a failed coroutine reads
  // "RuntimeError: {text}", every other step just `text`.
  std::string protocol_text() const;
  // An AgentError of `kind` with `message`, carrying this failure's origin.
  AgentError to_error(ErrorKind kind, std::string message) const;
};

using GuestResult = boost::system::result<json::Value, GuestError>;

// How a registered target becomes the object whose method is called, per adapter family, and
// what becomes of a target that lacks the method: each family's own rule.
enum class Resolve : std::uint8_t {
  // The guest call protocol (the guest submodule's strategies, store and embedder): the
  // target when it has the method; else the result of calling it with no arguments when it
  // is callable; else TypeError "guest target is not callable and has no `{}` method".
  MethodOrFactory,
  // Tools: a target that is not callable, or that has the method, is the instance; else the
  // result of calling it with no arguments. The method is then looked up on the instance.
  ToolInstance,
  // Python-backed callables: the target when it has the method or is callable; else the
  // result of calling it with no arguments. The instance's method is called when it has one,
  // else the instance itself.
  MethodOrSelf,
  // Every other family (factory-built strategies, stores, embedders, loop and termination
  // strategies, scorers, repair models, personas, workflow callables, ...): the target when
  // it has the method (a lookup raising anything but AttributeError fails the call); else
  // the result of calling it with no arguments when it is callable; else the target. The
  // method is then looked up on the instance, so a target without it fails with Python's
  // AttributeError inside the family's text.
  MethodOrFactoryOrTarget,
  // Optional hooks (tracers): the target when it has the method; else, when it is callable,
  // the result of calling it with no arguments. A target that is neither, or an instance
  // without the method, is not called: the call gives None.
  OptionalMethod,
  // Branch predicates and plain functions: the target itself is called; `method` is unused.
  Target,
  // A plain attribute of the target itself, no instance made: called when it is callable,
  // else taken as the value (the factory embedder's dim).
  Attribute,
};

// Requires the GIL. The instance by the protocol's rule (Resolve::MethodOrFactory); throws
// PyErrorSet.
Ref resolve_guest_instance(PyObject* target, const char* method);
// Requires the GIL. The instance by `rule` (null: the rule skips the call); throws PyErrorSet.
Ref resolve_instance(PyObject* target, const char* method, Resolve rule);

// Requires the GIL. inspect.iscoroutine(obj): only coroutines are awaited, other
// awaitables are plain values.
bool is_coroutine(PyObject* obj);

// Requires the GIL; throws PyErrorSet. A coroutine awaiting `obj` when it is awaitable but
// not a coroutine, else `obj` itself.
Ref awaitable_as_coroutine(PyObject* obj);

// Builds the positional arguments of a guest call. Called once, under the GIL, on the thread
// that makes the call, while invoke_guest's caller is still waiting (so it may refer to the
// caller's locals); it is never called once that caller has been cancelled. Families other
// than the protocol's (Resolve::MethodOrFactory, OptionalMethod) build their arguments before
// the instance is resolved, as their texts rely on.
using MakeArgs = std::function<std::vector<Ref>()>;

// Reads the value a guest call produced (the method's return value, or what its coroutine
// returned), under the GIL, in place of the JSON conversion. Returns the adapter's reading
// or a GuestError (any step).
using ReadResult = std::function<GuestResult(PyObject* value)>;

// Requires the GIL. The JSON form of `value`, or a GuestError of the Result step.
GuestResult read_json(PyObject* value);

// What a call awaits of the object its method returned.
enum class Awaiting : std::uint8_t {
  // The protocol: a coroutine runs on the task's loop; anything else is the value.
  Coroutines,
  // Any awaitable (an asyncio Future or Task too) is awaited the same way, for adapters
  // whose operation is not done before what the method started is.
  Awaitables,
  // Nothing: the reader gets what the method returned, a coroutine included (operations
  // that are synchronous in their interface and must not await).
  Nothing,
};

// Takes a value an awaited coroutine gave after its caller stopped waiting for it (the caller
// was cancelled while the coroutine was finishing), for adapters whose values stand for
// something the caller would have had to give back (a session the guest opened). Called on
// the loop's thread with the GIL held, possibly after the caller and the call are gone: it
// owns what it touches, and must neither wait nor run user code there (it may spawn a task
// that does).
using Unclaimed = std::function<void(PyObject* value)>;

// How one adapter calls: its instance rule, what it awaits, and how it reads the value.
struct GuestCallSpec {
  Resolve rule = Resolve::MethodOrFactory;
  Awaiting awaiting = Awaiting::Coroutines;
  ReadResult read;          // empty: read_json
  ReadResult read_awaited;  // what an awaited object gave; empty: `read`. The readers may run
                            // after the awaiting caller was cancelled: they own what they touch.
  Unclaimed unclaimed = {};  // empty: such a value is dropped
};

// The whole call. Synchronous Python code (resolving the instance, the method itself, the
// conversion) runs on the guest pool, never on an event thread, in a copy of the task's
// contextvars context; a returned coroutine runs on the task's event loop. Must be awaited
// without the GIL. Cancelling the await cancels what has not begun and the Python task of a
// coroutine; a synchronous method already running finishes on its own and its result is
// dropped; a coroutine that finished anyway hands its value to `spec.unclaimed`.
//
// The guest pool ("kelvo-py-guest" threads) starts a thread whenever a call finds every
// thread busy, so that calls blocked on nested guest calls, or abandoned by their callers,
// never keep new work from running; past 256 threads it logs a warning with the count
// (target "kelvo_agents_py::guest_pool"), and it never runs more than kGuestPoolThreadLimit:
// calls beyond that wait for a thread.
Task<GuestResult> invoke_guest_call(GuestRef target, const char* method, MakeArgs make_args, GuestCallSpec spec);

// invoke_guest_call with the rule and the JSON reading.
Task<GuestResult> invoke_guest(GuestRef target, const char* method, MakeArgs make_args,
                               Resolve rule = Resolve::MethodOrFactory);
// As invoke_guest, with `read` in place of the JSON conversion.
Task<GuestResult> invoke_guest_reading(GuestRef target, const char* method, MakeArgs make_args, Resolve rule,
                                       ReadResult read);
// As above, reading a plain return value with `read` and what a returned coroutine gave with
// `read_awaited`, for adapters that read the two differently.
Task<GuestResult> invoke_guest_reading(GuestRef target, const char* method, MakeArgs make_args, Resolve rule,
                                       ReadResult read, ReadResult read_awaited);

// The call of a synchronous native interface (a policy's evaluate, an embedder's dim, a
// workflow predicate, a bus subscriber): nothing is awaited, `read` gets what the method
// returned (a coroutine included). Runs on this thread when it may run Python
// (may_run_python_here: the caller's own Python thread, which may hold the GIL), else on the
// guest pool while this thread waits natively. Must not be called holding a native lock that
// Python code may need. `make_args` and `read` may refer to the caller's locals.
GuestResult call_guest_sync(GuestRef target, const char* method, MakeArgs make_args, Resolve rule, ReadResult read);
// As above; a pool thread runs the call inside `on_behalf(run)`, which installs the calling
// thread's own state for it (an event bus delivery the caller is inside, say).
using OnBehalf = std::function<void(const std::function<void()>& run)>;
GuestResult call_guest_sync(GuestRef target, const char* method, MakeArgs make_args, Resolve rule, ReadResult read,
                            OnBehalf on_behalf);

// The most threads the guest pool runs at once.
using runtime::kGuestPoolThreadLimit;

// Requires the GIL. The pending exception as a GuestError of `step`.
GuestError take_guest_error(GuestStep step);

}  // namespace kelvo::py::guest
