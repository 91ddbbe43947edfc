#include "py/guest/agent_sdk_adapter.hpp"

#include <fmt/format.h>

#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/made_once.hpp"
#include "py/guest/conv_helpers.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::py::guest {

namespace sdk = kelvo::agent_sdk;

namespace {

// ---- The calls made through the guest path ------------------------------------------------
//
// The guest path calls one Python callable and awaits what it returns only when that is a
// coroutine. The backend's protocol differs: "run" and "session_stream" return async
// iterables that must not be awaited, and the other methods (and __anext__) return any
// awaitable. These small native callables, called through the guest path, make the protocol
// call and hand back either a coroutine to await or a 1-tuple that is not awaited. They are
// plain C: user code runs inside them, so they hold nothing in a destructor.

// asyncio.wait_for, which makes a coroutine out of any awaitable (no timeout: it just awaits).
PyObject* wait_for() {
  static PyObject* fn = nullptr;
  made_once(fn, [] {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio == nullptr) return static_cast<PyObject*>(nullptr);
    PyObject* f = PyObject_GetAttrString(asyncio, "wait_for");
    Py_DECREF(asyncio);
    return f;
  });
  if (fn == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "asyncio.wait_for is unavailable");
  return fn;
}

// Steals `r`: a coroutine as it is, another awaitable wrapped into one, anything else as a
// 1-tuple (which the guest path does not await).
PyObject* awaitable_or_marker(PyObject* r) {
  if (PyCoro_CheckExact(r)) return r;
  int awaitable = PyObject_HasAttrString(r, "__await__");
  if (awaitable) {
    PyObject* w = wait_for();
    PyObject* coro = w != nullptr ? PyObject_CallFunctionObjArgs(w, r, Py_None, nullptr) : nullptr;
    Py_DECREF(r);
    return coro;
  }
  PyObject* marker = PyTuple_Pack(1, r);
  Py_DECREF(r);
  return marker;
}

// obj.<name>(*rest), from (obj, name, *rest).
PyObject* call_named(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) {
    PyErr_SetString(PyExc_TypeError, "expected the object and a method name");
    return nullptr;
  }
  PyObject* fn = PyObject_GetAttr(args[0], args[1]);
  if (fn == nullptr) return nullptr;
  PyObject* r = PyObject_Vectorcall(fn, args + 2, static_cast<size_t>(nargs - 2), nullptr);
  Py_DECREF(fn);
  return r;
}

// (obj.<name>(*rest).__aiter__(),)
PyObject* call_then_aiter(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* r = call_named(args, nargs);
  if (r == nullptr) return nullptr;
  PyObject* it = PyObject_CallMethod(r, "__aiter__", nullptr);
  if (it == nullptr) {
    if (PyCoro_CheckExact(r)) {
      // An `async def` in place of an async generator: it is never run, so close it quietly.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyObject* closed = PyObject_CallMethod(r, "close", nullptr);
      Py_XDECREF(closed);
      PyErr_Clear();
      PyErr_Restore(type, value, tb);
    }
    Py_DECREF(r);
    return nullptr;
  }
  Py_DECREF(r);
  PyObject* out = PyTuple_Pack(1, it);
  Py_DECREF(it);
  return out;
}

// obj.<name>(*rest), as something to await (or the not-awaitable marker).
PyObject* call_then_await(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* r = call_named(args, nargs);
  if (r == nullptr) return nullptr;
  return awaitable_or_marker(r);
}

// it.__anext__(), as something to await (or the not-awaitable marker).
PyObject* next_item(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "expected the iterator");
    return nullptr;
  }
  PyObject* r = PyObject_CallMethod(args[0], "__anext__", nullptr);
  if (r == nullptr) return nullptr;
  return awaitable_or_marker(r);
}

// Whether the exception ends an iteration (StopAsyncIteration or a subclass).
PyObject* ends_iteration(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "expected the exception");
    return nullptr;
  }
  return PyBool_FromLong(PyObject_IsInstance(args[0], PyExc_StopAsyncIteration) == 1);
}

PyMethodDef kCallThenAiter = {"_kelvo_agent_sdk_iter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_then_aiter)),
                              METH_FASTCALL, nullptr};
PyMethodDef kCallThenAwait = {"_kelvo_agent_sdk_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_then_await)),
                              METH_FASTCALL, nullptr};
PyMethodDef kNextItem = {"_kelvo_agent_sdk_anext", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&next_item)),
                         METH_FASTCALL, nullptr};
PyMethodDef kEndsIteration = {"_kelvo_agent_sdk_ends", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ends_iteration)),
                              METH_FASTCALL, nullptr};

struct Helpers {
  GuestRef iter, call, anext, ends;
};

// Requires the GIL. Made once, kept for the life of the process.
const Helpers& helpers() {
  static const Helpers* h = [] {
    auto* made = new Helpers{GuestRef(check(PyCFunction_New(&kCallThenAiter, nullptr)).get()),
                             GuestRef(check(PyCFunction_New(&kCallThenAwait, nullptr)).get()),
                             GuestRef(check(PyCFunction_New(&kNextItem, nullptr)).get()),
                             GuestRef(check(PyCFunction_New(&kEndsIteration, nullptr)).get())};
    return made;
  }();
  return *h;
}

// ---- Reading what came back ---------------------------------------------------------------

GuestResult ok_null() { return GuestResult(boost::system::in_place_value, json::Value()); }

// The not-awaitable marker: the await ends as a cancelled one would.
GuestResult not_awaitable(PyObject*) {
  Ref asyncio = import_module("asyncio");
  Ref exc = check(PyObject_CallMethod(asyncio.get(), "CancelledError", nullptr));
  return GuestResult(boost::system::in_place_error,
                     GuestError{GuestStep::Await, describe_exception(exc.get()), origin_of(exc.get())});
}

sdk::AgentSdkError other(std::string text) { return sdk::AgentSdkError::other(std::move(text)); }

// "{name}: {error}" for the call, "{name} await: {error}" for its await.
sdk::AgentSdkError call_error(const char* name, const GuestError& e) {
  if (e.step == GuestStep::Await) return other(fmt::format("{} await: {}", name, e.text));
  return other(fmt::format("{}: {}", name, e.text));
}

std::vector<Ref> args_of(const GuestRef& target, const char* method, std::initializer_list<std::string_view> texts) {
  std::vector<Ref> out;
  out.push_back(Ref::borrow(target.get()));
  out.push_back(to_py_str(method));
  for (std::string_view t : texts) out.push_back(to_py_str(t));
  return out;
}

// Calls a method whose result must be awaited; the awaited value is discarded.
Task<sdk::SdkResult<void>> call_method(GuestRef target, const char* method, std::string token,
                                       std::optional<std::string> text) {
  auto make_args = [&] {
    return text ? args_of(target, method, {token, *text}) : args_of(target, method, {token});
  };
  ReadResult discard = [](PyObject*) { return ok_null(); };
  GuestResult r =
      co_await invoke_guest_reading(helpers().call, method, make_args, Resolve::Target, &not_awaitable, discard);
  if (!r) co_return call_error(method, r.error());
  co_return sdk::SdkResult<void>();
}

// A stream over a Python async iterator: each item is the next awaited value read as a
// message; the first error is the stream's last item.
class GuestMessageStream final : public sdk::AgentSdkMessageStream {
 public:
  explicit GuestMessageStream(GuestRef iterator) : iterator_(std::move(iterator)) {}

  Task<std::optional<sdk::StreamItem>> next() override {
    if (!iterator_) co_return std::nullopt;
    GuestRef it = iterator_;
    auto make_args = [&it] { return std::vector<Ref>{Ref::borrow(it.get())}; };
    GuestResult r = co_await invoke_guest_reading(helpers().anext, "__anext__", make_args, Resolve::Target,
                                                  &not_awaitable, &read_json);
    if (r) {
      auto message = sdk::read_message(*r);
      if (!message) co_return sdk::StreamItem(sdk::AgentSdkMessage(sdk::UnknownMessage{}));
      co_return sdk::StreamItem(std::move(*message));
    }
    iterator_ = GuestRef();  // ended: at its end or right after its first error
    const GuestError& e = r.error();
    if (e.step == GuestStep::Await) {
      if (co_await ends_iteration(e)) co_return std::nullopt;
      co_return sdk::StreamItem(other(fmt::format("stream: {}", e.text)));
    }
    if (e.step == GuestStep::Result) co_return sdk::StreamItem(other(fmt::format("normalize: {}", e.text)));
    co_return sdk::StreamItem(other(fmt::format("__anext__: {}", e.text)));
  }

 private:
  // StopAsyncIteration ends the stream; its subclasses too, which only Python can tell.
  static Task<bool> ends_iteration(const GuestError& e) {
    if (e.text.rfind("StopAsyncIteration:", 0) == 0) co_return true;
    ErrorOriginPtr origin = e.origin;
    if (!origin) co_return false;
    auto make_args = [&origin] {
      PyObject* exc = origin_exception(origin);
      return std::vector<Ref>{Ref::borrow(exc != nullptr ? exc : Py_None)};
    };
    GuestResult r = co_await invoke_guest(helpers().ends, "ends", make_args, Resolve::Target);
    co_return r && r->is_boolean() && r->get<bool>();
  }

  GuestRef iterator_;
};

// Calls a method returning an async iterable; the iterator is kept, not awaited.
Task<sdk::SdkResult<sdk::MessageStreamPtr>> open_stream(GuestRef target, const char* method,
                                                        std::function<std::vector<Ref>()> make_args) {
  auto iterator = std::make_shared<GuestRef>();
  ReadResult keep = [iterator](PyObject* value) {
    *iterator = GuestRef(PyTuple_GET_ITEM(value, 0));
    return ok_null();
  };
  GuestResult r = co_await invoke_guest_reading(helpers().iter, method, std::move(make_args), Resolve::Target, keep);
  if (!r) co_return other(fmt::format("{}: {}", method, r.error().text));
  sdk::MessageStreamPtr stream = std::make_unique<GuestMessageStream>(std::move(*iterator));
  co_return stream;
}

class GuestAgentSdkSession final : public sdk::AgentSdkBackendSession {
 public:
  GuestAgentSdkSession(std::string token, GuestTarget backend)
      : token_(token), session_id_(std::move(token)), backend_(std::move(backend)) {}

  const std::string& session_id() const override { return session_id_; }
  Task<sdk::SdkResult<void>> send(std::string prompt) override {
    return call_method(backend_, "session_send", token_, std::move(prompt));
  }
  Task<sdk::SdkResult<sdk::MessageStreamPtr>> stream() override {
    GuestTarget backend = backend_;
    std::string token = token_;
    return open_stream(backend_, "session_stream",
                       [backend, token] { return args_of(backend, "session_stream", {token}); });
  }
  Task<sdk::SdkResult<void>> interrupt() override { return call_method(backend_, "session_interrupt", token_, {}); }
  Task<sdk::SdkResult<void>> set_mode(std::string mode) override {
    return call_method(backend_, "session_set_mode", token_, std::move(mode));
  }
  Task<sdk::SdkResult<void>> set_model(std::string model) override {
    return call_method(backend_, "session_set_model", token_, std::move(model));
  }
  Task<sdk::SdkResult<void>> close() override { return call_method(backend_, "session_close", token_, {}); }

 private:
  const std::string token_;
  const std::string session_id_;
  const GuestTarget backend_;
};

// A session the backend opened for an opening whose caller had gone by the time the token
// came back: nobody will ever hold or stop it, so it is closed at once (its outcome ignored).
Task<void> close_unclaimed(std::shared_ptr<GuestAgentSdkSession> session) { (void)co_await session->close(); }

// What becomes of a token that came back too late: closed by a task of its own on the
// bridge runtime, with the opening's loop and context. GIL held.
Unclaimed closing_unclaimed(GuestTarget backend, runtime::TaskLocals locals) {
  // The opening's own cancellation must not refuse the close.
  locals = locals.with(kTaskCancelled, std::shared_ptr<std::atomic<bool>>());
  return [backend = std::move(backend), locals = std::move(locals)](PyObject* value) {
    if (!PyUnicode_Check(value)) return;  // not a token: the opening could not have used it either
    std::string token;
    try {
      token = from_py<std::string>(value);
    } catch (const PyErrorSet&) {
      PyErr_Clear();
      return;
    }
    auto session = std::make_shared<GuestAgentSdkSession>(std::move(token), backend);
    auto closing = runtime::spawn_with_locals(bridge_runtime().executor(), locals, close_unclaimed(std::move(session)));
  };
}

}  // namespace

GuestAgentSdkBackend::GuestAgentSdkBackend(GuestTarget target) : target_(std::move(target)) { (void)helpers(); }

Task<bool> GuestAgentSdkBackend::is_ready() { co_return true; }

Task<sdk::SdkResult<sdk::MessageStreamPtr>> GuestAgentSdkBackend::run(sdk::QueryRequest request) {
  auto options = sdk::serialize_options(request.options);
  if (!options) co_return options.error();
  GuestTarget target = target_;
  json::Value written = std::move(*options);
  std::string prompt = std::move(request.prompt);
  std::function<std::vector<Ref>()> make_args = [target, written = std::move(written), prompt = std::move(prompt)] {
    std::vector<Ref> args = args_of(target, "run", {});
    args.push_back(json_to_py(written));
    args.push_back(to_py_str(prompt));
    return args;
  };
  co_return co_await open_stream(target_, "run", std::move(make_args));
}

Task<sdk::SdkResult<std::unique_ptr<sdk::AgentSdkBackendSession>>> GuestAgentSdkBackend::open_session(
    sdk::SessionSpec spec) {
  auto options = sdk::serialize_options(spec.options);
  if (!options) co_return options.error();
  json::Value written = std::move(*options);
  auto make_args = [&] {
    std::vector<Ref> args = args_of(target_, "open_session", {});
    args.push_back(json_to_py(written));
    return args;
  };
  ReadResult read_token = [](PyObject* value) -> GuestResult {
    try {
      return GuestResult(boost::system::in_place_value, json::Value(from_py<std::string>(value)));
    } catch (const PyErrorSet&) {
      return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result));
    }
  };
  GuestCallSpec call{Resolve::Target, Awaiting::Coroutines, &not_awaitable, read_token,
                     closing_unclaimed(target_, runtime::current_locals())};
  GuestResult r = co_await invoke_guest_call(helpers().call, "open_session", make_args, std::move(call));
  if (!r) {
    const GuestError& e = r.error();
    if (e.step == GuestStep::Result) co_return other(fmt::format("session token: {}", e.text));
    co_return call_error("open_session", e);
  }
  std::unique_ptr<sdk::AgentSdkBackendSession> session =
      std::make_unique<GuestAgentSdkSession>(r->get<std::string>(), target_);
  co_return session;
}

}  // namespace kelvo::py::guest
