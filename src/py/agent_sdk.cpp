// The `agent_sdk` submodule: the agent-SDK harness over a registered Python backend or the
// built-in mock, its sessions and its event stream; and invoke_tool, which runs a registered
// guest tool.
#include <fmt/format.h>

#include "agent_sdk_harness/harness.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/held_item.hpp"
#include "py/guest/agent_sdk_adapter.hpp"
#include "py/guest/tool_adapter.hpp"
#include "py/sandbox_classes.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/locked_receiver.hpp"

namespace kelvo::py {

namespace sdk = kelvo::agent_sdk;

// An `AgentSdkHarness`: one shared native harness; awaitables and sessions it hands out hold
// it too.
struct AgentSdkHarnessHandle {
  std::shared_ptr<sdk::AgentSdkHarness> harness;
};
// An `AgentSdkSession`: the native session and the harness that opened it.
struct AgentSdkSessionHandle {
  sdk::SessionPtr session;
  // Needed by close(), which ends the session through the harness and not through the session
  // object. An open session handle therefore keeps its harness alive.
  std::shared_ptr<sdk::AgentSdkHarness> harness;
};
// An `AgentSdkEventStream`: one subscriber of the harness channel; it does not keep the
// harness alive.
struct AgentSdkEventStreamHandle {
  std::shared_ptr<runtime::LockedReceiver<sdk::AgentSdkEvent>> receiver;
};

// Declared before the functions that create or borrow these classes, as C++ requires for explicit
// specializations; the bodies follow once the bound functions exist.
template <>
struct ClassTraits<AgentSdkHarnessHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<AgentSdkSessionHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<AgentSdkEventStreamHandle> {
  static ClassSpec spec();
};

namespace {

using CallArgs = PyObject* const*;
using HarnessPtr = std::shared_ptr<sdk::AgentSdkHarness>;

Ref none() { return Ref::borrow(Py_None); }

// Gives a completion that raises AgentError whenever it is called. The return type is spelled out
// because the body has no return statement and would otherwise be deduced as void. The error is
// moved into the closure, so it outlives the coroutine that met it.
CompletionPtr harness_error(sdk::AgentSdkHarnessError e) {
  return completion([e = std::move(e)]() -> Ref { raise_exc(Exc::AgentError, e.to_string()); });
}

// For operations with nothing to hand back: success becomes None, and a failure becomes AgentError
// with the error's text.
CompletionPtr none_or_error(sdk::HarnessResult<void> r) {
  return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_exc(Exc::AgentError, r.error().to_string());
    return none();
  });
}

// Harness and session streams both pass through here, so Python sees one stream class for either
// source.
Ref stream_of(runtime::broadcast::Receiver<sdk::AgentSdkEvent> receiver) {
  return new_instance(
      AgentSdkEventStreamHandle{std::make_shared<runtime::LockedReceiver<sdk::AgentSdkEvent>>(std::move(receiver))});
}

// ---------------------------------------------------------------------------------------
// AgentSdkHarness

HarnessPtr harness_of(PyObject* self) { return Borrowed<AgentSdkHarnessHandle>(self)->harness; }

constexpr Param kFromBackendParams[] = {{"backend_key"}, opt("spec"), opt("sandbox")};
Ref harness_from_python_backend(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("from_python_backend", kFromBackendParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  std::shared_ptr<sandbox::SandboxHarness> sandbox;
  // With no sandbox the pointer stays null, and the set_sandbox call further down is skipped.
  if (!a.none(2)) sandbox = a.instance<SandboxClientHandle>(2).harness;
  // A missing spec is read as an empty object, so both cases take the same path through
  // read_harness_spec and the defaults need no second place.
  json::Value spec_json = a.none(1) ? json::Value::object() : py_to_json(a[1]);
  // The settings are read before anything is looked up, and a capacity that cannot make the
  // event channel is refused before the harness is built.
  auto spec = sdk::read_harness_spec(spec_json);
  if (!spec) raise_exc(Exc::AgentError, spec.error().to_string());
  auto capacity = runtime::broadcast::detail::rounded_capacity(spec->event_channel_capacity);
  if (!capacity) raise_exc(Exc::AgentError, capacity.error().message());
  // The room check uses the rounded capacity and not the requested one, together with the bytes
  // kept per event. The spec passed on to the harness still carries the requested figure.
  require_room("argument 'spec': event_channel_capacity", *capacity,
               runtime::broadcast::kept_item_bytes<sdk::AgentSdkEvent>);
  // Coming after the spec checks, this means that a call with both a bad spec and an unknown key
  // reports the spec.
  guest::GuestTarget target = guest::require_guest_factory("agent_sdk", key);
  auto backend = std::make_shared<guest::GuestAgentSdkBackend>(std::move(target));
  auto made = sdk::AgentSdkHarness::create(std::move(backend), std::move(*spec));
  if (!made) raise_exc(Exc::AgentError, made.error().message());
  // Set before the handle is given to Python, so no run or session can be started on this harness
  // while its sandbox is still unset.
  if (sandbox) (*made)->set_sandbox(std::move(sandbox));
  return new_instance(AgentSdkHarnessHandle{std::move(*made)});
}

Ref harness_mock(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mock", {}, args, nargs, kwnames);
  return new_instance(AgentSdkHarnessHandle{sdk::AgentSdkHarness::mock()});
}

Ref harness_backend_name(PyObject* self) { return to_py_str(harness_of(self)->backend_name()); }

Ref harness_repr(PyObject* self) {
  return to_py_str(fmt::format("AgentSdkHarness(backend={})", harness_of(self)->backend_name()));
}

Ref harness_live_count(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkHarness.live_count", {}, args, nargs, kwnames);
  // The cast fixes the integer width handed to to_py, whatever type the native count has.
  return to_py(static_cast<std::uint64_t>(harness_of(self)->live_count()));
}

Ref harness_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkHarness.events", {}, args, nargs, kwnames);
  return stream_of(harness_of(self)->events());
}

// Holds its own pointer to the harness, so the run can finish even if the Python harness object is
// gone by then. A failed run is returned as a completion that raises, and a successful one is
// turned into a Python object inside the closure.
Task<CompletionPtr> run_work(HarnessPtr harness, sdk::QueryRequest request) {
  auto r = co_await harness->run(std::move(request));
  if (!r) co_return harness_error(std::move(r.error()));
  co_return completion([summary = std::move(*r)]() -> Ref { return json_to_py(summary.to_json()); });
}

constexpr Param kRequestParam[] = {{"request"}};
Ref harness_run(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkHarness.run", kRequestParam, args, nargs, kwnames);
  HarnessPtr harness = harness_of(self);
  sdk::QueryRequest request;
  // A plain string is shorthand: "hi" becomes a request with that prompt and the other fields at
  // their defaults. Anything else is converted to JSON and checked by read_query_request.
  if (PyUnicode_Check(a[0])) {
    request.prompt = from_py<std::string>(a[0]);
  } else {
    json::Value value = py_to_json(a[0]);
    auto read = sdk::read_query_request(value);
    // Raised by the call itself, before there is anything to await, and as ValueError. Failures of
    // the run come later, on the await, as AgentError, so callers have two kinds to handle.
    if (!read) raise(PyExc_ValueError, fmt::format("invalid request: {}", read.error().to_string()));
    request = std::move(*read);
  }
  return spawn_awaitable(run_work(std::move(harness), std::move(request)));
}

// Opens the session, then packs it together with the harness. The harness pointer is moved into
// the closure only after the await that uses it has finished. The closure is mutable since it
// moves both pointers out, so it serves one call.
Task<CompletionPtr> session_work(HarnessPtr harness, sdk::SessionSpec spec) {
  auto r = co_await harness->session(std::move(spec));
  if (!r) co_return harness_error(std::move(r.error()));
  co_return completion([session = std::move(*r), harness = std::move(harness)]() mutable -> Ref {
    return new_instance(AgentSdkSessionHandle{std::move(session), std::move(harness)});
  });
}

constexpr Param kSpecParam[] = {opt("spec")};
Ref harness_session(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkHarness.session", kSpecParam, args, nargs, kwnames);
  HarnessPtr harness = harness_of(self);
  json::Value value = a.none(0) ? json::Value::object() : py_to_json(a[0]);
  auto spec = sdk::read_session_spec(value);
  // Unlike a bad request to run(), a bad session spec is reported as AgentError, though also
  // straight from the call and not on the await.
  if (!spec) raise_exc(Exc::AgentError, spec.error().to_string());
  return spawn_awaitable(session_work(std::move(harness), std::move(*spec)));
}

Ref harness_sessions(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkHarness.sessions", {}, args, nargs, kwnames);
  std::vector<std::string> ids;
  // Only the ids are copied, so the returned list is a snapshot: a session stopped later stays in
  // it.
  for (const auto& s : harness_of(self)->sessions()) ids.push_back(s->session_id());
  return to_py(ids);
}

// Shared by stop_session and the session's own close, so both end a session by id through the
// harness and report failures alike.
Task<CompletionPtr> stop_work(HarnessPtr harness, std::string id) {
  auto r = co_await harness->stop_session(std::move(id));
  co_return none_or_error(std::move(r));
}

constexpr Param kIdParam[] = {{"id"}};
Ref harness_stop_session(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkHarness.stop_session", kIdParam, args, nargs, kwnames);
  HarnessPtr harness = harness_of(self);
  // The id is converted while the call is being made, so an argument of the wrong type raises at
  // once and no coroutine is started. The query, mode and model calls below work the same way.
  return spawn_awaitable(stop_work(std::move(harness), a.get<std::string>(0)));
}

// ---------------------------------------------------------------------------------------
// AgentSdkSession

AgentSdkSessionHandle session_of(PyObject* self) { return *Borrowed<AgentSdkSessionHandle>(self); }

Ref session_id(PyObject* self) { return to_py_str(Borrowed<AgentSdkSessionHandle>(self)->session->session_id()); }

Ref session_repr(PyObject* self) {
  return to_py_str(fmt::format("AgentSdkSession(id={})", Borrowed<AgentSdkSessionHandle>(self)->session->session_id()));
}

// Resolves to None on success; the answer is not in the return value but arrives through the event
// streams. The session pointer is held in the coroutine frame until the query has ended.
Task<CompletionPtr> query_work(sdk::SessionPtr session, std::string prompt) {
  auto r = co_await session->query(std::move(prompt));
  co_return none_or_error(std::move(r));
}

constexpr Param kPromptParam[] = {{"prompt"}};
Ref session_query(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkSession.query", kPromptParam, args, nargs, kwnames);
  // session_of returns a copy of the handle, so moving the pointer out of it leaves the Python
  // session usable for the next query.
  AgentSdkSessionHandle s = session_of(self);
  return spawn_awaitable(query_work(std::move(s.session), a.get<std::string>(0)));
}

Ref session_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkSession.events", {}, args, nargs, kwnames);
  // A session exposes its channel, which has to be subscribed to here, whereas the harness's
  // events() already returns a receiver.
  return stream_of(session_of(self).session->events().subscribe());
}

// The backend session's own operations, forwarded as they are.
enum class Forward { Interrupt, SetMode, SetModel };

// One coroutine serves all three operations, and `text` carries the mode or the model; Interrupt
// ignores it. The calls go directly to the backend session, whose result type differs from the
// harness's, hence the completion of its own instead of none_or_error.
Task<CompletionPtr> forward_work(sdk::SessionPtr session, Forward op, std::string text) {
  // May refer into the session, which is why the session is a by-value parameter: it stays in the
  // frame across the awaits below.
  const auto& backend = session->backend();
  sdk::SdkResult<void> r;
  // Each enumerator assigns r. A new one needs its own case here, or the default-built r would be
  // returned without any backend call.
  switch (op) {
    case Forward::Interrupt: r = co_await backend->interrupt(); break;
    case Forward::SetMode: r = co_await backend->set_mode(std::move(text)); break;
    case Forward::SetModel: r = co_await backend->set_model(std::move(text)); break;
  }
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_exc(Exc::AgentError, r.error().to_string());
    return none();
  });
}

Ref session_interrupt(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkSession.interrupt", {}, args, nargs, kwnames);
  return spawn_awaitable(forward_work(session_of(self).session, Forward::Interrupt, {}));
}

constexpr Param kModeParam[] = {{"mode"}};
Ref session_set_permission_mode(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkSession.set_permission_mode", kModeParam, args, nargs, kwnames);
  return spawn_awaitable(forward_work(session_of(self).session, Forward::SetMode, a.get<std::string>(0)));
}

constexpr Param kModelParam[] = {{"model"}};
Ref session_set_model(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkSession.set_model", kModelParam, args, nargs, kwnames);
  return spawn_awaitable(forward_work(session_of(self).session, Forward::SetModel, a.get<std::string>(0)));
}

Ref session_close(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkSession.close", {}, args, nargs, kwnames);
  AgentSdkSessionHandle s = session_of(self);
  // Both arguments read from s, and C++ leaves their order open. That does no harm, because the
  // move touches only s.harness while the id comes from s.session. The Python object keeps its
  // handle, so a second close() asks the harness to stop the same id again.
  return spawn_awaitable(stop_work(std::move(s.harness), s.session->session_id()));
}

// ---------------------------------------------------------------------------------------
// AgentSdkEventStream

Ref event_or_none(std::optional<sdk::AgentSdkEvent> event) {
  // An empty optional means that the stream has ended.
  if (!event) return none();
  return json_to_py(event->to_json());
}

// For `async for`: the end of the stream is StopAsyncIteration instead of None.
Ref event_or_stop(std::optional<sdk::AgentSdkEvent> event) {
  if (!event) raise(PyExc_StopAsyncIteration, "");
  return json_to_py(event->to_json());
}

Ref stream_recv(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentSdkEventStream.recv", {}, args, nargs, kwnames);
  // Differs from __anext__ only in the function that treats the end of the stream. Both draw on
  // the same receiver, so readers that should be independent need an events() call each.
  return spawn_awaitable(read_held(Borrowed<AgentSdkEventStreamHandle>(self)->receiver, &event_or_none));
}

Ref stream_aiter(PyObject* self) {
  // The borrow is made for its type check on self alone and is not read afterwards.
  Borrowed<AgentSdkEventStreamHandle> check_type(self);
  // The stream is its own asynchronous iterator, so `async for` starts no new subscription and
  // continues with the receiver this object already has.
  return Ref::borrow(self);
}

Ref stream_anext(PyObject* self) {
  // The protocol wants __anext__ to return an awaitable, so StopAsyncIteration is raised when that
  // is awaited and not by this call.
  return spawn_awaitable(read_held(Borrowed<AgentSdkEventStreamHandle>(self)->receiver, &event_or_stop));
}

// ---------------------------------------------------------------------------------------
// invoke_tool

constexpr Param kInvokeToolParams[] = {{"key"}, {"args"}, opt("ctx")};

// Runs one registered guest tool, as an agent turn would, with the default call context.
Ref fn_invoke_tool(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("invoke_tool", kInvokeToolParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  json::Value input = py_to_json(a[1]);
  auto entry = guest::lookup_guest_tool(key);
  // An unknown key raises KeyError from the call itself, while a tool that fails raises AgentError
  // on the await. The arguments were converted first, so input that cannot become JSON is reported
  // even when the key is unknown too.
  if (!entry) raise(PyExc_KeyError, fmt::format("no kelvo tool registered with key {}", key));
  auto adapter = std::make_shared<guest::PyToolAdapter>(std::move(entry->descriptor), std::move(entry->target));
  // The lambda captures nothing on purpose: captures would live in the lambda object, which is
  // destroyed when this function returns, while the coroutine may still be suspended. By-value
  // parameters are kept in the coroutine frame instead.
  auto work = [](std::shared_ptr<guest::PyToolAdapter> adapter, json::Value input) -> Task<CompletionPtr> {
    tool::ToolContext ctx(callable::CallContext::defaults(), "agent-sdk");
    Result<json::Value> r = co_await adapter->invoke(std::move(input), std::move(ctx));
    co_return completion([r = std::move(r)]() -> Ref {
      if (!r) raise_error(Exc::AgentError, r.error());
      return json_to_py(*r);
    });
  };
  return spawn_awaitable(work(std::move(adapter), std::move(input)));
}

}  // namespace

ClassSpec ClassTraits<AgentSdkHarnessHandle>::spec() {
  ClassSpec s;
  s.name = "AgentSdkHarness";
  s.submodule = "agent_sdk";
  s.frozen = false;
  // The two static methods are the ways to get a harness, as no constructor slot is listed below.
  // The signature strings are for display; the Param tables above decide what is accepted.
  s.methods = {
      method<harness_live_count>("live_count", "($self)"),
      method<harness_events>("events", "($self)", "Subscribe to the harness-wide event stream."),
      method<harness_run>("run", "($self, request)",
                          "Async: run a headless query to completion, resolving to the result\n"
                          "dict. `request` is a prompt string or a config dict with `prompt`."),
      method<harness_session>("session", "($self, spec=None)", "Async: open a stateful interactive session."),
      method<harness_sessions>("sessions", "($self)", "List active interactive session ids."),
      method<harness_stop_session>("stop_session", "($self, id)", "Stop an interactive session by id."),
      static_method<harness_from_python_backend>(
          "from_python_backend", "(backend_key, spec=None, sandbox=None)",
          "Build a harness driving the registered Python `agent_sdk` backend.\n\n"
          "When `sandbox` (a `SandboxClient`) is given and the spec enables\n"
          "`workspace`, each session/run gets a per-session isolated sandbox\n"
          "workspace (Pattern C). The same client must back the Python\n"
          "`run_in_sandbox` tool so both share one sandbox registry."),
      static_method<harness_mock>("mock", "()", "Build a harness over the in-memory `MockBackend` (network-free).")};
  s.getters = {getter<harness_backend_name>("backend_name")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<harness_repr>)}};
  return s;
}

ClassSpec ClassTraits<AgentSdkSessionHandle>::spec() {
  ClassSpec s;
  s.name = "AgentSdkSession";
  s.submodule = "agent_sdk";
  s.frozen = false;
  s.methods = {method<session_query>("query", "($self, prompt)", "Send a prompt; the response streams onto `events()`."),
               method<session_events>("events", "($self)", "Subscribe to the event stream."),
               method<session_interrupt>("interrupt", "($self)"),
               method<session_set_permission_mode>("set_permission_mode", "($self, mode)"),
               method<session_set_model>("set_model", "($self, model)"),
               method<session_close>("close", "($self)")};
  s.getters = {getter<session_id>("session_id")};
  // No constructor here either: sessions come from the harness's session(), which supplies both
  // pointers of the handle.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<session_repr>)}};
  return s;
}

ClassSpec ClassTraits<AgentSdkEventStreamHandle>::spec() {
  ClassSpec s;
  s.name = "AgentSdkEventStream";
  s.submodule = "agent_sdk";
  s.frozen = false;
  s.methods = {method<stream_recv>("recv", "($self)", "Explicit `recv()` \xe2\x86\x92 dict, or `None` once the stream ends.")};
  // Both slots take just self, so they use the same unary trampoline that the other classes use
  // for repr. Together they are what makes `async for` accept the stream.
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<stream_aiter>)}, {Py_am_anext, slot(&unary_trampoline<stream_anext>)}};
  return s;
}

void build_agent_sdk(Module& parent) {
  Module m = Module::create("agent_sdk");
  m.add_class<AgentSdkHarnessHandle>();
  m.add_class<AgentSdkSessionHandle>();
  m.add_class<AgentSdkEventStreamHandle>();
  // invoke_tool is a function of the module and not a harness method, because it needs only the
  // guest tool registry and no harness.
  m.add_function(function<fn_invoke_tool>("invoke_tool", "(key, args, ctx=None)"));
  parent.attach(m);
}

}  // namespace kelvo::py
