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
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "py/frame/ref.hpp"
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

// How a registered target becomes the object whose method is called, per adapter family.
enum class Resolve : std::uint8_t {
  // The guest call protocol (strategies, stores, embedders, ...): the target when it has the
  // method; else the result of calling it with no arguments when it is callable; else
  // TypeError "guest target is not callable and has no `{}` method".
  MethodOrFactory,
  // Tools: a target that is not callable, or that has the method, is the instance; else the
  // result of calling it with no arguments. The method is then looked up on the instance.
  ToolInstance,
  // Python-backed callables: the target when it has the method or is callable; else the
  // result of calling it with no arguments. The instance's method is called when it has one,
  // else the instance itself.
  MethodOrSelf,
  // Workflow callables and the like: the target when it has the method; else the result of
  // calling it with no arguments when it is callable; else the target. The method is then
  // looked up on the instance (AttributeError when it has none).
  MethodOrFactoryOrTarget,
  // Optional hooks (tracers): the target when it has the method; else, when it is callable,
  // the result of calling it with no arguments. A target that is neither, or an instance
  // without the method, is not called: the call gives None.
  OptionalMethod,
  // Branch predicates and plain functions: the target itself is called; `method` is unused.
  Target,
};

// Requires the GIL. The instance by the protocol's rule (Resolve::MethodOrFactory); throws
// PyErrorSet.
Ref resolve_guest_instance(PyObject* target, const char* method);
// Requires the GIL. The instance by `rule` (null: the rule skips the call); throws PyErrorSet.
Ref resolve_instance(PyObject* target, const char* method, Resolve rule);

// Requires the GIL. Resolves the instance (Resolve::MethodOrFactory) and calls `method` with
// `args` on the calling thread; returns what the method returned. Only for synchronous native
// interfaces (a policy's evaluate), which cannot wait for the guest pool; everything else goes
// through invoke_guest, which keeps guest code off event threads.
Ref call_guest(PyObject* target, const char* method, const std::vector<Ref>& args);

// Requires the GIL. inspect.iscoroutine(obj): only coroutines are awaited, other
// awaitables are plain values.
bool is_coroutine(PyObject* obj);

// Builds the positional arguments of a guest call. Called once, under the GIL, on the thread
// that makes the call, while invoke_guest's caller is still waiting (so it may refer to the
// caller's locals); it is never called once that caller has been cancelled.
using MakeArgs = std::function<std::vector<Ref>()>;

// The whole call. Synchronous Python code (resolving the instance, the method itself, the
// conversion) runs on the guest pool, never on an event thread, in a copy of the task's
// contextvars context; a returned coroutine runs on the task's event loop. Must be awaited
// without the GIL. Cancelling the await cancels what has not begun and the Python task of a
// coroutine; a synchronous method already running finishes on its own and its result is
// dropped.
Task<GuestResult> invoke_guest(GuestRef target, const char* method, MakeArgs make_args,
                               Resolve rule = Resolve::MethodOrFactory);

// Reads the value a guest call produced (the method's return value, or what its coroutine
// returned), under the GIL, in place of the JSON conversion. Returns the adapter's reading
// or a GuestError (any step).
using ReadResult = std::function<GuestResult(PyObject* value)>;

// As invoke_guest, with `read` in place of the JSON conversion.
Task<GuestResult> invoke_guest_reading(GuestRef target, const char* method, MakeArgs make_args, Resolve rule,
                                       ReadResult read);
// As above, reading a plain return value with `read` and what a returned coroutine gave with
// `read_awaited`, for adapters that read the two differently. The readers may run after the
// awaiting caller was cancelled: they must own what they refer to.
Task<GuestResult> invoke_guest_reading(GuestRef target, const char* method, MakeArgs make_args, Resolve rule,
                                       ReadResult read, ReadResult read_awaited);

// Requires the GIL. The JSON form of `value`, or a GuestError of the Result step.
GuestResult read_json(PyObject* value);

// Requires the GIL. The pending exception as a GuestError of `step`.
GuestError take_guest_error(GuestStep step);

}  // namespace kelvo::py::guest
