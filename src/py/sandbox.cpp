// The `sandbox` submodule: a client over one sandbox harness, handles of its sandboxes, the
// backend selection and profile values, and the lifecycle event stream.
#include <fmt/format.h>

#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/held_item.hpp"
#include "py/sandbox_classes.hpp"
#include "runtime/locked_receiver.hpp"

namespace kelvo::py {

namespace sbx = kelvo::sandbox;

// A `Sandbox`: an id and the harness it is registered in. Every operation looks the id up
// again, so a handle whose sandbox is gone simply fails.
struct SandboxObject {
  std::string id;
  // Shared ownership keeps the harness alive for as long as this handle exists, even after the
  // `SandboxClient` it came from has been collected.
  std::shared_ptr<sbx::SandboxHarness> harness;
};

// A `SandboxConfig`: the backend selection handed to `SandboxClient.create`.
struct SandboxConfigValue {
  sbx::SandboxBackendSel selection;
};

// A `SandboxEventStream`: one subscriber; it does not keep the harness alive.
struct SandboxEventStreamHandle {
  std::shared_ptr<runtime::LockedReceiver<sbx::SandboxEvent>> receiver;
};

// These four specializations are declared ahead of the functions that use the types. C++ requires
// an explicit specialization to be declared before a use that would instantiate the primary
// template; the spec() bodies can then wait until the end of the file.
template <>
struct ClassTraits<SandboxObject> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<SandboxConfigValue> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<sbx::SandboxProfile> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<SandboxEventStreamHandle> {
  static ClassSpec spec();
};

namespace {

using CallArgs = PyObject* const*;
using HarnessPtr = std::shared_ptr<sbx::SandboxHarness>;

Ref none() { return Ref::borrow(Py_None); }

// Because this never returns, a completion lambda declared to return Ref can end in it, as the one
// in sandbox_error does. Harness errors that pass through here reach Python as RuntimeError, while
// a malformed request is a ValueError (exec_request_from_py).
[[noreturn]] void raise_sandbox(const sbx::SandboxError& e) { raise(PyExc_RuntimeError, e.to_string()); }

// Python value -> ExecRequest, with the reader's own text behind the fixed prefix.
sbx::ExecRequest exec_request_from_py(PyObject* obj) {
  // Both steps run in the method call itself, before a coroutine is spawned: a bad request raises
  // from `run(...)` or `exec(...)` directly, not when the awaitable is awaited.
  json::Value value = py_to_json(obj);
  auto request = sbx::read_exec_request(value);
  if (!request) raise(PyExc_ValueError, fmt::format("invalid ExecRequest: {}", request.error().to_string()));
  return std::move(*request);
}

// The calling coroutine builds no Python object. The dict is made, or the exception raised, when
// the completion is invoked; the lambda owns the result by move because the coroutine's locals may
// be gone by then.
CompletionPtr result_dict(sbx::Result<sbx::ExecResult> r) {
  return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_sandbox(r.error());
    return json_to_py(r->to_json());
  });
}

CompletionPtr sandbox_error(sbx::SandboxError e) {
  return completion([e = std::move(e)]() -> Ref { raise_sandbox(e); });
}

CompletionPtr none_or_error(sbx::Result<void> r) {
  return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_sandbox(r.error());
    return none();
  });
}

// The handle of a sandbox that create or fork has just registered. When the handle is never
// made (the awaitable was cancelled after the backend returned, its loop closed, or making
// the object failed), the sandbox is destroyed again: nobody else knows it is there.
CompletionPtr new_sandbox(std::string id, HarnessPtr harness) {
  sbx::PendingSandbox pending(harness, std::move(id), bridge_runtime().executor());
  // The guard travels inside the lambda and so lives as long as the completion: dropping the
  // completion without invoking it destroys an unclaimed guard. `mutable` lets the body call
  // claim() on it.
  return completion([pending = std::move(pending), harness = std::move(harness)]() mutable -> Ref {
    // The object has to be made before claim(). If new_instance throws, the guard is still
    // unclaimed and cleans up; claiming first would leave a registered sandbox that no handle
    // refers to.
    Ref made = new_instance(SandboxObject{pending.id(), harness});
    pending.claim();
    return made;
  });
}

// ---------------------------------------------------------------------------------------
// SandboxProfile

constexpr sbx::SandboxProfile kProfiles[] = {sbx::SandboxProfile::PythonOnly, sbx::SandboxProfile::NpmOnly,
                                             sbx::SandboxProfile::RustOnly, sbx::SandboxProfile::PythonAndNpm,
                                             sbx::SandboxProfile::FullStack};

Ref profile_value(PyObject* self) { return to_py_str(sbx::profile_text(*Borrowed<sbx::SandboxProfile>(self))); }

// The name after the dot is the same profile_debug text that spec() uses for the class attributes,
// so the repr reads as the expression that yields the value.
Ref profile_repr(PyObject* self) {
  return to_py_str(fmt::format("SandboxProfile.{}", sbx::profile_debug(*Borrowed<sbx::SandboxProfile>(self))));
}

Ref profile_int(PyObject* self) {
  return to_py(static_cast<std::uint64_t>(*Borrowed<sbx::SandboxProfile>(self)));
}

// Equal to another profile of the same discriminant, and to anything that converts to that
// integer; no ordering, and (equality without a hash) no hashing.
Ref profile_richcompare(PyObject* a, PyObject* b, int op) {
  // NotImplemented is not an error but a cue to Python to try the other operand. If that side
  // declines too, `<` and the like end in a TypeError, while == and != fall back to identity.
  if ((op != Py_EQ && op != Py_NE) || !is_instance<sbx::SandboxProfile>(a)) return Ref::borrow(Py_NotImplemented);
  const auto mine = static_cast<long long>(*Borrowed<sbx::SandboxProfile>(a));
  long long theirs;
  if (is_instance<sbx::SandboxProfile>(b)) {
    theirs = static_cast<long long>(*Borrowed<sbx::SandboxProfile>(b));
  } else {
    // PyNumber_Index accepts int, bool and objects with __index__, but not float or str. A refusal
    // is cleared and handed back as NotImplemented, so `profile == "x"` ends up False rather than
    // raising.
    Ref index = Ref::steal(PyNumber_Index(b));
    if (!index) {
      PyErr_Clear();
      return Ref::borrow(Py_NotImplemented);
    }
    int overflow = 0;
    // On overflow the call returns -1 and sets the flag to 1 or -1 without raising. Checking the
    // flag keeps a huge int from being compared as -1: 2**70 sets it to 1 and takes the
    // NotImplemented path.
    theirs = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) return Ref::borrow(Py_NotImplemented);
  }
  // One expression serves both operators: it is true when the equality found matches the equality
  // asked for. With mine = 2 and theirs = 2, `!=` gives true == false, hence False; with theirs =
  // 3 it gives false == false, hence True.
  return Ref::borrow((mine == theirs) == (op == Py_EQ) ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------------------
// SandboxConfig

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("SandboxConfig", {}, args, kwargs);
  // `SandboxConfig()` holds the same BackendAuto selection as `SandboxConfig.local()`. Passing
  // `type` on lets the new object have the class that Python asked for.
  return new_instance_of(type, SandboxConfigValue{sbx::BackendAuto{}});
}

// Shared by the static factories below. They are given no class object, so there is no requested
// type to honour as config_new does.
Ref config_of(sbx::SandboxBackendSel sel) { return new_instance(SandboxConfigValue{std::move(sel)}); }

Ref config_local(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("local", {}, args, nargs, kwnames);
  return config_of(sbx::BackendAuto{});
}
Ref config_mock(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mock", {}, args, nargs, kwnames);
  return config_of(sbx::BackendMock{});
}
constexpr Param kImageParam[] = {opt("image")};
Ref config_docker(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("docker", kImageParam, args, nargs, kwnames);
  return config_of(sbx::BackendDocker{a.get_opt<std::string>(0)});
}
Ref config_firecracker(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("firecracker", {}, args, nargs, kwnames);
  return config_of(sbx::BackendFirecracker{});
}
// Unlike docker's image, the endpoint is required. config_cluster stores the text as given: it
// neither parses it nor connects to it.
constexpr Param kEndpointParam[] = {{"endpoint"}};
Ref config_cluster(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("cluster", kEndpointParam, args, nargs, kwnames);
  return config_of(sbx::BackendRemote{a.get<std::string>(0)});
}

Ref config_repr(PyObject* self) {
  return to_py_str(fmt::format("SandboxConfig({})", sbx::backend_sel_debug(Borrowed<SandboxConfigValue>(self)->selection)));
}

// ---------------------------------------------------------------------------------------
// SandboxClient

HarnessPtr client_harness(PyObject* self) { return Borrowed<SandboxClientHandle>(self)->harness; }

Ref client_local_default(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("local_default", {}, args, nargs, kwnames);
  return new_instance(SandboxClientHandle{sbx::SandboxHarness::local_default()});
}

Ref client_backend(PyObject* self) { return to_py_str(client_harness(self)->backend_name()); }

Ref client_live_count(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SandboxClient.live_count", {}, args, nargs, kwnames);
  return to_py(static_cast<std::uint64_t>(client_harness(self)->live_count()));
}

Ref client_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SandboxClient.events", {}, args, nargs, kwnames);
  // The subscription is made during this call rather than at the first recv(), and each call to
  // events() makes a new one.
  auto receiver = std::make_shared<runtime::LockedReceiver<sbx::SandboxEvent>>(client_harness(self)->subscribe());
  return new_instance(SandboxEventStreamHandle{std::move(receiver)});
}

// The coroutines here take their arguments by value. The method that starts one returns to Python
// while the work may still be running, so a reference parameter could dangle.
Task<CompletionPtr> run_work(HarnessPtr harness, sbx::ExecRequest request) {
  auto r = co_await harness->run(std::move(request), std::nullopt);
  co_return result_dict(std::move(r));
}

constexpr Param kRequestParam[] = {{"request"}};
Ref client_run(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SandboxClient.run", kRequestParam, args, nargs, kwnames);
  HarnessPtr harness = client_harness(self);
  sbx::ExecRequest request = exec_request_from_py(a[0]);
  return spawn_awaitable(run_work(std::move(harness), std::move(request)));
}

constexpr Param kSandboxIdParam[] = {{"sandbox_id"}};
Ref client_attach(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SandboxClient.attach", kSandboxIdParam, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  HarnessPtr harness = client_harness(self);
  // The lookup only proves the id is live; the handle is let go at once.
  if (!harness->get(id)) raise(PyExc_RuntimeError, fmt::format("no such sandbox: {}", id));
  // The new handle stores the id and the harness, not the sandbox that was looked up. The sandbox
  // may still be destroyed after the check, in which case the next operation on the handle fails.
  return new_instance(SandboxObject{std::move(id), std::move(harness)});
}

// The caller chooses profile and backend; anything else in the spec keeps its default. Only the id
// of the created sandbox is kept, since later operations look it up in the harness.
Task<CompletionPtr> create_work(HarnessPtr harness, sbx::SandboxProfile profile, sbx::SandboxBackendSel selection) {
  sbx::SandboxSpec spec;
  spec.profile = profile;
  spec.backend = std::move(selection);
  auto r = co_await harness->create(std::move(spec));
  if (!r) co_return sandbox_error(std::move(r.error()));
  co_return new_sandbox(std::move(r->id), std::move(harness));
}

constexpr Param kCreateParams[] = {{"profile"}, opt("config")};
Ref client_create(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SandboxClient.create", kCreateParams, args, nargs, kwnames);
  HarnessPtr harness = client_harness(self);
  sbx::SandboxProfile profile = a.instance<sbx::SandboxProfile>(0);
  // Auto selection applies when `config` is left out or None, which makes `create(profile)`
  // equivalent to `create(profile, SandboxConfig.local())`.
  sbx::SandboxBackendSel selection = sbx::BackendAuto{};
  if (!a.none(1)) selection = a.instance<SandboxConfigValue>(1).selection;
  return spawn_awaitable(create_work(std::move(harness), profile, std::move(selection)));
}

Ref client_repr(PyObject* self) {
  return to_py_str(fmt::format("SandboxClient(backend={})", client_harness(self)->backend_name()));
}

// ---------------------------------------------------------------------------------------
// Sandbox

SandboxObject sandbox_of(PyObject* self) { return *Borrowed<SandboxObject>(self); }

Ref sandbox_id(PyObject* self) { return to_py_str(Borrowed<SandboxObject>(self)->id); }

Ref sandbox_repr(PyObject* self) { return to_py_str(fmt::format("Sandbox(id={})", Borrowed<SandboxObject>(self)->id)); }

// Shared by exec() and run(). `s` is a copy kept in the coroutine frame, so the harness stays
// alive across the await even if the Python Sandbox is collected meanwhile.
Task<CompletionPtr> exec_work(SandboxObject s, sbx::ExecRequest request) {
  auto r = co_await s.harness->exec(std::move(s.id), std::move(request));
  co_return result_dict(std::move(r));
}

Ref sandbox_exec(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.exec", kRequestParam, args, nargs, kwnames);
  SandboxObject s = sandbox_of(self);
  sbx::ExecRequest request = exec_request_from_py(a[0]);
  return spawn_awaitable(exec_work(std::move(s), std::move(request)));
}

constexpr Param kCommandParam[] = {{"command"}};
Ref sandbox_run(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.run", kCommandParam, args, nargs, kwnames);
  SandboxObject s = sandbox_of(self);
  // The request is assembled field by field and does not pass through the JSON reader. The whole
  // command string becomes the script: `ls | wc -l` is handed on as one piece of Bash, not split
  // into arguments.
  sbx::ExecRequest request;
  request.language = sbx::Language::Bash;
  request.code = a.get<std::string>(0);
  return spawn_awaitable(exec_work(std::move(s), std::move(request)));
}

// File operations go to the handle directly; their not-found text carries no id.
CompletionPtr file_sandbox_missing() {
  return completion([]() -> Ref { raise(PyExc_RuntimeError, "sandbox not found"); });
}

Task<CompletionPtr> write_work(SandboxObject s, std::string path, std::vector<std::uint8_t> data) {
  // The lookup happens inside the coroutine, so a missing sandbox surfaces from the awaitable, not
  // from the write_file() call. The local shared_ptr keeps the handle object alive until the write
  // finishes, even if the harness drops its entry.
  std::shared_ptr<sbx::SandboxHandle> handle = s.harness->get(s.id);
  if (!handle) co_return file_sandbox_missing();
  auto r = co_await handle->write_file(std::move(path), std::move(data));
  co_return none_or_error(std::move(r));
}

// Copies the argument into a vector that the write coroutine will own. The copy matters for
// bytearray, which Python code can change or resize once write_file() has returned.
std::vector<std::uint8_t> bytes_of(const Args& a, std::size_t i) {
  PyObject* obj = a[i];
  // The length comes from the object, not from a terminator, so zero bytes are kept: a bytes value
  // of three bytes with a zero in the middle gives the range p to p + 3. An empty object gives an
  // empty vector.
  if (PyBytes_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return {p, p + PyBytes_GET_SIZE(obj)};
  }
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return {p, p + PyByteArray_GET_SIZE(obj)};
  }
  return a.get<std::vector<std::uint8_t>>(i);
}

constexpr Param kWriteParams[] = {{"path"}, {"data"}};
Ref sandbox_write_file(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.write_file", kWriteParams, args, nargs, kwnames);
  SandboxObject s = sandbox_of(self);
  std::string path = a.get<std::string>(0);
  std::vector<std::uint8_t> data = bytes_of(a, 1);
  return spawn_awaitable(write_work(std::move(s), std::move(path), std::move(data)));
}

Task<CompletionPtr> read_work(SandboxObject s, std::string path) {
  std::shared_ptr<sbx::SandboxHandle> handle = s.harness->get(s.id);
  if (!handle) co_return file_sandbox_missing();
  auto r = co_await handle->read_file(std::move(path));
  // The bytes object is built from pointer and length, so the content passes through undecoded:
  // zero bytes survive and an empty file gives b"".
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_sandbox(r.error());
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size())));
  });
}

constexpr Param kPathParam[] = {{"path"}};
Ref sandbox_read_file(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.read_file", kPathParam, args, nargs, kwnames);
  SandboxObject s = sandbox_of(self);
  std::string path = a.get<std::string>(0);
  return spawn_awaitable(read_work(std::move(s), std::move(path)));
}

// The fork's bookkeeping is done here, from the harness's pieces: the slot is reserved before
// the backend forks and given back if it fails or the caller goes away first; a child whose
// caller goes away after it was registered is destroyed (new_sandbox).
Task<CompletionPtr> fork_work(SandboxObject s) {
  std::shared_ptr<sbx::SandboxHandle> parent = s.harness->get(s.id);
  if (!parent) co_return sandbox_error(sbx::SandboxError::not_found(std::move(s.id)));
  // The reservation stays in this coroutine's frame until register_live takes it. The early return
  // after a failed fork therefore drops it unused, and so does destroying the coroutine while it
  // is suspended in the await.
  auto slot = s.harness->reserve_slot();
  if (!slot) co_return sandbox_error(std::move(slot.error()));
  auto made = co_await parent->fork();
  if (!made) co_return sandbox_error(std::move(made.error()));
  std::shared_ptr<sbx::SandboxHandle> child = std::move(*made);
  // The id and the label are read first because register_live takes the child pointer by move,
  // after which `child` can no longer be relied on.
  std::string child_id = child->info().id;
  std::string label = sbx::SandboxHarness::fork_snapshot_label(child->info());
  // Registration comes before the event, so a subscriber that reacts to Forked by calling attach()
  // with the child's id can find it.
  s.harness->register_live(std::move(child), std::move(*slot));
  // The parent's id comes first, then the child's. child_id is copied because new_sandbox still
  // needs it. If the caller then goes away, the child is destroyed but the Forked event has
  // already been published.
  s.harness->publish(sbx::SandboxEvent{sbx::events::Forked{std::move(s.id), child_id, std::move(label)}});
  co_return new_sandbox(std::move(child_id), std::move(s.harness));
}

Ref sandbox_fork(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.fork", {}, args, nargs, kwnames);
  return spawn_awaitable(fork_work(sandbox_of(self)));
}

Task<CompletionPtr> snapshot_work(SandboxObject s) {
  auto r = co_await s.harness->snapshot(std::move(s.id));
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_sandbox(r.error());
    return to_py_str(*r);
  });
}

Ref sandbox_snapshot(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.snapshot", {}, args, nargs, kwnames);
  return spawn_awaitable(snapshot_work(sandbox_of(self)));
}

// SandboxObject has no destructor of its own, so letting a Python Sandbox go does not run this; a
// caller that is done with the sandbox has to call destroy() itself.
Task<CompletionPtr> destroy_work(SandboxObject s) {
  auto r = co_await s.harness->destroy(std::move(s.id));
  co_return none_or_error(std::move(r));
}

Ref sandbox_destroy(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Sandbox.destroy", {}, args, nargs, kwnames);
  return spawn_awaitable(destroy_work(sandbox_of(self)));
}

// ---------------------------------------------------------------------------------------
// SandboxEventStream

Ref event_to_py(std::optional<sbx::SandboxEvent> event) {
  // An absent event marks the end of the stream, so a Python loop over recv() can stop at the
  // first None.
  if (!event) return none();
  return json_to_py(event->to_json());
}

Ref stream_recv(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SandboxEventStream.recv", {}, args, nargs, kwnames);
  return spawn_awaitable(read_held(Borrowed<SandboxEventStreamHandle>(self)->receiver, &event_to_py));
}

}  // namespace

// The signature strings below are for Python's introspection, while the methods parse by their
// Param tables. A renamed or added parameter has to change in both places.
ClassSpec ClassTraits<SandboxClientHandle>::spec() {
  ClassSpec s;
  s.name = "SandboxClient";
  s.submodule = "sandbox";
  s.frozen = false;
  s.methods = {
      method<client_live_count>("live_count", "($self)"),
      method<client_events>("events", "($self)", "Subscribe to the lifecycle event stream."),
      method<client_run>("run", "($self, request)",
                         "Async ephemeral one-shot: run an `ExecRequest` dict in a fresh sandbox\n"
                         "and resolve to the result dict."),
      method<client_attach>("attach", "($self, sandbox_id)",
                            "Build a `Sandbox` handle for an already-provisioned sandbox id (e.g. a\n"
                            "per-session workspace created by the agent-sdk harness over this same\n"
                            "client). Validates the id is live in this client's registry. Pure \xe2\x80\x94 no\n"
                            "provisioning, no await."),
      method<client_create>("create", "($self, profile, config=None)",
                            "Async: provision a persistent `Sandbox` with the given profile and\n"
                            "optional backend config."),
      static_method<client_local_default>("local_default", "()",
                                          "Build a client over the mock backend + best-fit scheduler. Runs\n"
                                          "cross-platform with no Docker or KVM.")};
  s.getters = {getter<client_backend>("backend")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<client_repr>)}};
  return s;
}

ClassSpec ClassTraits<SandboxObject>::spec() {
  ClassSpec s;
  s.name = "Sandbox";
  s.submodule = "sandbox";
  s.doc = "A live sandbox in the harness registry.";
  s.frozen = false;
  s.methods = {
      method<sandbox_exec>("exec", "($self, request)", "Async: run a full `ExecRequest` dict, resolve to a result dict."),
      method<sandbox_run>("run", "($self, command)", "Async: run a shell command (`Bash`), resolve to a result dict."),
      method<sandbox_write_file>("write_file", "($self, path, data)", "Async: write bytes to a file in the sandbox."),
      method<sandbox_read_file>("read_file", "($self, path)", "Async: read a file from the sandbox as `bytes`."),
      method<sandbox_fork>("fork", "($self)", "Async: fork this sandbox into a new one (backs agent branch states)."),
      method<sandbox_snapshot>("snapshot", "($self)", "Async: snapshot this sandbox, returning the snapshot id."),
      method<sandbox_destroy>("destroy", "($self)", "Async: destroy and de-register this sandbox.")};
  s.getters = {getter<sandbox_id>("id")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<sandbox_repr>)}};
  return s;
}

ClassSpec ClassTraits<SandboxConfigValue>::spec() {
  ClassSpec s;
  s.name = "SandboxConfig";
  s.submodule = "sandbox";
  s.doc = "Backend / topology selection. `profile` is supplied separately to\n`SandboxClient.create`.";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = {
      static_method<config_local>("local", "()", "Pick the most secure locally-available backend."),
      static_method<config_mock>("mock", "()", "Force the deterministic in-memory mock backend."),
      static_method<config_docker>("docker", "(image=None)",
                                   "\"Insecure dev mode\" Docker backend, optionally with a specific image."),
      static_method<config_firecracker>("firecracker", "()", "Local Firecracker (Linux + KVM) backend."),
      static_method<config_cluster>("cluster", "(endpoint)",
                                    "Tier-3 cluster: route through the gRPC control plane at `endpoint`.")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<config_new>)}, {Py_tp_repr, slot(&unary_trampoline<config_repr>)}};
  return s;
}

// There is a Py_nb_int slot but no Py_nb_index, so int(p) works while p cannot serve as a list
// index. Being unhashable, a profile cannot be a dict key or set member; its `value` string can.
ClassSpec ClassTraits<sbx::SandboxProfile>::spec() {
  ClassSpec s;
  s.name = "SandboxProfile";
  s.submodule = "sandbox";
  s.frozen = false;
  for (sbx::SandboxProfile p : kProfiles) {
    // The attribute is given as a function, not a value, because an instance cannot be made until
    // the class described by this spec exists. `p` is captured by value since the loop variable
    // does not outlive the loop.
    s.class_attrs.push_back({sbx::profile_debug(p).data(), [p] { return new_instance(p); }});
  }
  s.getters = {getter<profile_value>("value", "snake_case wire value (`python_only`, `full_stack`, \xe2\x80\xa6).")};
  // Equality without a hash: CPython then makes the class unhashable.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<profile_repr>)},
             {Py_nb_int, slot(&unary_trampoline<profile_int>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<profile_richcompare>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}

ClassSpec ClassTraits<SandboxEventStreamHandle>::spec() {
  ClassSpec s;
  s.name = "SandboxEventStream";
  s.submodule = "sandbox";
  s.frozen = false;
  s.methods = {method<stream_recv>("recv", "($self)", "Async `recv()` \xe2\x86\x92 dict, or `None` once the stream closes.")};
  return s;
}

// A class needs both its ClassTraits specialization and an add_class line here. The module is
// filled first and attached to its parent last.
void build_sandbox(Module& parent) {
  Module m = Module::create("sandbox");
  m.add_class<SandboxClientHandle>();
  m.add_class<SandboxObject>();
  m.add_class<SandboxConfigValue>();
  m.add_class<sbx::SandboxProfile>();
  m.add_class<SandboxEventStreamHandle>();
  parent.attach(m);
}

}  // namespace kelvo::py
