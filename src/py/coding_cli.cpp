// The `coding_cli` submodule: the coding-CLI harness, its event streams and its interactive
// sessions.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "coding_cli_core/event_stream.hpp"
#include "coding_cli_core/request.hpp"
#include "coding_cli_harness/harness.hpp"
#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/held_item.hpp"

namespace kelvo::py {

namespace cli = kelvo::coding_cli;

namespace {

// The Python harness builds its native harness with this session limit.
constexpr std::size_t kPythonSessionLimit = 8;

using CallArgs = PyObject* const*;
using HarnessPtr = std::shared_ptr<cli::CodingCliHarness>;

// A stream's subscription, read by one `recv` at a time.
struct CliEvents {
  using Item = cli::CliEvent;
  cli::CliEventStream stream;
  // The returned task works on this object's `stream`, so the object must outlive it. That is why
  // the reader state is held by shared pointer and handed to each pending read.
  Task<std::optional<cli::CliEvent>> next() { return stream.recv(); }
};
using StreamState = runtime::LockedReader<CliEvents>;

// A session object's own subscription to the session's output, read by one `read` at a time.
struct PtyChunks {
  using Item = cli::Chunk;
  cli::PtyReader reader;
  Task<std::optional<cli::Chunk>> next() { return reader.read(); }
};
using ReaderState = runtime::LockedReader<PtyChunks>;

struct HarnessHandle {
  HarnessPtr harness;
};
struct EventStreamHandle {
  std::shared_ptr<StreamState> state;
};
// What a Python `InteractiveSession` owns. The harness is kept because `stop` goes through the
// harness's stop_session and not through the session, so a session object also keeps its harness
// alive. The reader is a subscription of this object alone, made when the session starts.
struct SessionHandle {
  std::shared_ptr<cli::InteractiveSession> session;
  std::shared_ptr<ReaderState> reader;
  HarnessPtr harness;
};

}  // namespace

// Declared outside the unnamed namespace, as a specialization must stand in a namespace enclosing
// its template. The handle types themselves are local to this file, so equal names elsewhere do
// not clash.
template <>
struct ClassTraits<HarnessHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<EventStreamHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<SessionHandle> {
  static ClassSpec spec();
};

namespace {

Ref none() { return Ref::borrow(Py_None); }

// Request intake: at the call, before any awaitable exists.
cli::CliRequest read_request_arg(PyObject* obj) {
  json::Value value = py_to_json(obj);
  auto request = cli::read_request(value);
  // A request of the wrong shape gives ValueError straight from the call. Failures of the run
  // itself come later, as RuntimeError from the awaitable.
  if (!request) raise(PyExc_ValueError, "invalid CliRequest: " + request.error().to_string());
  return std::move(*request);
}

// The size is passed explicitly, so zero bytes inside terminal output are kept. An empty chunk
// becomes `b""`, which stays distinct from the None that marks the end.
Ref bytes_of(const std::string& chunk) {
  return check(PyBytes_FromStringAndSize(chunk.data(), static_cast<Py_ssize_t>(chunk.size())));
}

// ---------------------------------------------------------------------------------------
// CodingCliHarness

HarnessPtr harness_of(PyObject* self) { return Borrowed<HarnessHandle>(self)->harness; }

Ref harness_local_default(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.local_default", {}, args, nargs, kwnames);
  cli::HarnessConfig config;
  // Set before the config is moved into the harness. Each call of local_default builds a new
  // harness, so the limit applies to each harness separately.
  config.max_concurrent_sessions = kPythonSessionLimit;
  return new_instance(HarnessHandle{cli::CodingCliHarness::local_default(std::move(config))});
}

// Shared by `vendors()` and the repr, so both show the same names in the same order.
std::vector<std::string> vendor_names(const HarnessPtr& harness) {
  std::vector<std::string> names;
  for (const auto& v : harness->vendors()) names.push_back(v.text());
  return names;
}

Ref harness_vendors(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.vendors", {}, args, nargs, kwnames);
  return to_py(vendor_names(harness_of(self)));
}

Ref harness_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.events", {}, args, nargs, kwnames);
  HarnessPtr harness = harness_of(self);
  // Every call wraps a new subscription in its own LockedReader, so reads on one stream object do
  // not wait for reads on another.
  return new_instance(EventStreamHandle{std::make_shared<StreamState>(CliEvents{harness->events()})});
}

Task<CompletionPtr> run_headless_task(HarnessPtr harness, cli::CliRequest request) {
  // The harness pointer is a parameter and so lives in the coroutine's frame, which keeps the
  // harness alive across the await below.
  auto running = harness->run_headless(std::move(request));
  auto result = co_await std::move(running);
  harness.reset();
  std::optional<json::Value> record;
  // The JSON record is built here, outside the completion, so the interpreter lock is needed only
  // for turning it into Python objects. It is filled only on success, so the completion must check
  // `result` before it reads `record`.
  if (result) record.emplace(cli::record_to_json(*result));
  co_return completion([result = std::move(result), record = std::move(record)]() -> Ref {
    if (!result) raise(PyExc_RuntimeError, result.error().to_string());
    return json_to_py(*record);
  });
}

constexpr Param kRequestParam[] = {{"request"}};
Ref harness_run_headless(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.run_headless", kRequestParam, args, nargs, kwnames);
  cli::CliRequest request = read_request_arg(a[0]);
  return spawn_awaitable(run_headless_task(harness_of(self), std::move(request)));
}

Task<CompletionPtr> start_interactive_task(HarnessPtr harness, cli::CliRequest request) {
  auto starting = harness->start_interactive(std::move(request));
  auto started = co_await std::move(starting);
  std::optional<SessionHandle> handle;
  if (started) {
    // Subscribed here, so the object's first read gets what the session sends from now on.
    auto reader = std::make_shared<ReaderState>(PtyChunks{(*started)->subscribe()});
    // The handle gets its own copies of the session and harness pointers. The reset below drops
    // just the task's reference, and on failure no handle exists to keep the harness.
    handle.emplace(SessionHandle{*started, std::move(reader), harness});
  }
  harness.reset();
  // Mutable because the handle is moved into the new Python object, which can happen once.
  // `handle` is filled exactly when `started` holds a session, so the error check also guards
  // `*handle`.
  co_return completion([started = std::move(started), handle = std::move(handle)]() mutable -> Ref {
    if (!started) raise(PyExc_RuntimeError, started.error().to_string());
    return new_instance(std::move(*handle));
  });
}

Ref harness_start_interactive(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.start_interactive", kRequestParam, args, nargs, kwnames);
  cli::CliRequest request = read_request_arg(a[0]);
  return spawn_awaitable(start_interactive_task(harness_of(self), std::move(request)));
}

// The dict of one live session, built directly: its keys keep this order.
Ref session_dict(const cli::InteractiveSession& s) {
  Ref dict = check(PyDict_New());
  const std::pair<const char*, std::string> items[] = {
      {"id", s.id},
      {"vendor", s.vendor.text()},
      {"tmux_session", s.tmux_session},
      {"started_at", cli::timestamp_text(s.started_at, time::UtcSuffix::PlusZero)},
  };
  // Each `v` lives for one round: the dict takes its own reference, and the one held here is
  // released at the end of the round.
  for (const auto& [key, value] : items) {
    Ref v = to_py_str(value);
    check_status(PyDict_SetItemString(dict.get(), key, v.get()));
  }
  return dict;
}

Ref harness_sessions(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.sessions", {}, args, nargs, kwnames);
  // A local list, so the loop works on one fixed set of sessions and the size used for the Python
  // list stays right.
  auto sessions = harness_of(self)->sessions();
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(sessions.size())));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it would free the dict
    // twice. The list was created at full length with empty slots, so every index has to be filled
    // before it is returned. If session_dict raises midway, freeing a partly filled list is
    // allowed.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), session_dict(*sessions[i]).release());
  }
  return list;
}

// Used by both `stop_session` on the harness and `stop` on a session object. Pointer and id are
// taken by value, so the task does not depend on the Python object it was started from.
Task<CompletionPtr> stop_task(HarnessPtr harness, std::string id) {
  auto stopping = harness->stop_session(std::move(id));
  auto stopped = co_await std::move(stopping);
  harness.reset();
  co_return completion([stopped = std::move(stopped)]() -> Ref {
    if (!stopped) raise(PyExc_RuntimeError, stopped.error().to_string());
    return none();
  });
}

constexpr Param kIdParam[] = {{"id"}};
Ref harness_stop_session(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.stop_session", kIdParam, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  return spawn_awaitable(stop_task(harness_of(self), std::move(id)));
}

Ref harness_cancel(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliHarness.cancel", {}, args, nargs, kwnames);
  // Returns without waiting: when this call comes back, a running request may still be winding
  // down, and its own awaitable tells when it has ended.
  harness_of(self)->cancel();
  return none();
}

Ref harness_repr(PyObject* self) {
  std::string out = "CodingCliHarness(vendors=[";
  bool first = true;
  // The names are quoted and joined by commas, with the separator before every name but the first.
  // A harness without vendors prints `CodingCliHarness(vendors=[])`.
  for (const auto& name : vendor_names(harness_of(self))) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quote(name);
  }
  out += "])";
  return to_py_str(out);
}

// ---------------------------------------------------------------------------------------
// CodingCliEventStream

Ref event_to_py(std::optional<cli::CliEvent> event) {
  if (!event) return none();
  return json_to_py(cli::event_to_json(*event));
}

Ref stream_recv(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("CodingCliEventStream.recv", {}, args, nargs, kwnames);
  return spawn_awaitable(read_held(Borrowed<EventStreamHandle>(self)->state, &event_to_py));
}

// ---------------------------------------------------------------------------------------
// InteractiveSession

Ref session_id(PyObject* self) { return to_py_str(Borrowed<SessionHandle>(self)->session->id); }
Ref session_vendor(PyObject* self) { return to_py_str(Borrowed<SessionHandle>(self)->session->vendor.text()); }
Ref session_tmux(PyObject* self) { return to_py_str(Borrowed<SessionHandle>(self)->session->tmux_session); }

// Key bytes: any sequence of integers 0 to 255; a str is refused.
std::string key_bytes(PyObject* obj) {
  // Copied with its explicit size, so zero bytes are kept.
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  // A bytearray can be changed by Python at any time. The copy is taken during the call, so later
  // changes do not alter the keys already passed in.
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
  }
  // Other sequences are converted element by element: `[27, 91, 65]` becomes the three bytes of
  // the escape sequence for cursor up, while 256 does not fit in a std::uint8_t and is refused.
  auto values = from_py<std::vector<std::uint8_t>>(obj);
  return std::string(values.begin(), values.end());
}

// Hands the native bool to Python as it is. A False result is returned and does not raise, so the
// Python caller has to look at it.
Task<CompletionPtr> queued(Task<bool> sending) {
  bool sent = co_await std::move(sending);
  co_return completion([sent]() -> Ref { return to_py(sent); });
}

constexpr Param kDataParam[] = {{"data"}};
Ref session_send_keys(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("InteractiveSession.send_keys", kDataParam, args, nargs, kwnames);
  std::string bytes = key_bytes(a[0]);
  auto session = Borrowed<SessionHandle>(self)->session;
  // The lambda captures nothing and takes everything as parameters, which are copied into the
  // coroutine's frame. Captures would live in the `work` object, which is gone once this function
  // returns, while the coroutine may still be running.
  auto work = [](std::shared_ptr<cli::InteractiveSession> s, std::string b) -> Task<CompletionPtr> {
    auto sending = s->send_keys(std::move(b));
    auto done = queued(std::move(sending));
    co_return co_await std::move(done);
  };
  return spawn_awaitable(work(std::move(session), std::move(bytes)));
}

constexpr Param kResizeParams[] = {{"cols"}, {"rows"}};
Ref session_resize(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("InteractiveSession.resize", kResizeParams, args, nargs, kwnames);
  // Both sizes are 16 bit, so values from 0 to 65535 fit. Columns come first here, in the table
  // above and in the native call; swapping them in one place would still compile.
  auto cols = a.get<std::uint16_t>(0);
  auto rows = a.get<std::uint16_t>(1);
  auto session = Borrowed<SessionHandle>(self)->session;
  // Without captures for the same reason as in session_send_keys: the coroutine outlives this
  // lambda object.
  auto work = [](std::shared_ptr<cli::InteractiveSession> s, std::uint16_t c, std::uint16_t r) -> Task<CompletionPtr> {
    auto sending = s->resize(c, r);
    auto done = queued(std::move(sending));
    co_return co_await std::move(done);
  };
  return spawn_awaitable(work(std::move(session), cols, rows));
}

Ref chunk_to_py(std::optional<cli::Chunk> chunk) {
  if (!chunk) return none();
  return bytes_of(*chunk);
}

Ref session_read(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("InteractiveSession.read", {}, args, nargs, kwnames);
  // All reads on one session object share its reader, so each chunk goes to one of them only. Two
  // pending reads get successive chunks, not the same one twice.
  return spawn_awaitable(read_held(Borrowed<SessionHandle>(self)->reader, &chunk_to_py));
}

Ref session_stop(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("InteractiveSession.stop", {}, args, nargs, kwnames);
  Borrowed<SessionHandle> h(self);
  // Pointer and id are copied into the task's parameters while `h` still borrows the object. From
  // then on the stop proceeds as `stop_session` with this id would.
  return spawn_awaitable(stop_task(h->harness, h->session->id));
}

Ref session_repr(PyObject* self) {
  Borrowed<SessionHandle> h(self);
  return to_py_str(fmt::format("InteractiveSession(id={}, vendor={})", h->session->id, h->session->vendor.text()));
}

}  // namespace

// No constructor slot is set: Python gets a harness from the static method `local_default`.
ClassSpec ClassTraits<HarnessHandle>::spec() {
  ClassSpec s;
  s.name = "CodingCliHarness";
  s.submodule = "coding_cli";
  s.frozen = false;
  s.methods = {
      static_method<harness_local_default>(
          "local_default", "()",
          "Build a harness with the in-memory store, default vendors, and\n"
          "the local isolator. Use this for headless host execution."),
      method<harness_vendors>("vendors", "($self)", "List the wired-up vendor kinds as strings."),
      method<harness_events>("events", "($self)", "Subscribe to the harness's normalized event stream."),
      method<harness_run_headless>("run_headless", "($self, request)",
                                   "Async: run a headless request and resolve to a result dict."),
      method<harness_start_interactive>("start_interactive", "($self, request)",
                                        "Async: kick off an interactive session, returning an\n"
                                        "`InteractiveSession` handle."),
      method<harness_sessions>("sessions", "($self)", "List currently-active interactive sessions as dicts."),
      method<harness_stop_session>("stop_session", "($self, id)", "Stop an interactive session by id."),
      method<harness_cancel>("cancel", "($self)", "Cooperative cancel for any in-flight headless run."),
  };
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<harness_repr>)}};
  return s;
}

ClassSpec ClassTraits<EventStreamHandle>::spec() {
  ClassSpec s;
  s.name = "CodingCliEventStream";
  s.submodule = "coding_cli";
  s.frozen = false;
  s.methods = {method<stream_recv>("recv", "($self)", "Async `recv()` → dict, or `None` once the stream closes.")};
  return s;
}

// Instances come from the awaitable of `start_interactive`, which supplies the session, its reader
// and the harness together. The methods use these pointers without checking them, so a handle must
// have all three set.
ClassSpec ClassTraits<SessionHandle>::spec() {
  ClassSpec s;
  s.name = "InteractiveSession";
  s.submodule = "coding_cli";
  s.frozen = false;
  s.methods = {
      method<session_send_keys>("send_keys", "($self, data)",
                                "Send bytes (typed keystrokes / paste) to the tmux-wrapped CLI."),
      method<session_resize>("resize", "($self, cols, rows)", "Resize the PTY window."),
      method<session_read>("read", "($self)", "Await the next PTY chunk as `bytes`, or `None` once exited."),
      method<session_stop>("stop", "($self)", "Tear down the tmux session and remove it from the registry."),
  };
  s.getters = {getter<session_id>("id"), getter<session_vendor>("vendor"), getter<session_tmux>("tmux_session")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<session_repr>)}};
  return s;
}

// The name given here is repeated as `submodule` in the three specs, so they have to change
// together.
void build_coding_cli(Module& parent) {
  Module m = Module::create("coding_cli");
  m.add_class<HarnessHandle>();
  m.add_class<EventStreamHandle>();
  m.add_class<SessionHandle>();
  parent.attach(m);
}

}  // namespace kelvo::py
