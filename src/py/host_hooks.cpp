// Hooks (rows 28–32 of the `host` submodule): HookResult, HookRegistry, HookDispatcher and the
// two builtin hook functions callable directly.
#include <map>
#include <string>

#include "host/builtin_hooks.hpp"
#include "host/hook_registry.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {

// Each specialization is declared ahead of the bindings because C++ wants it declared before the
// first use that would otherwise instantiate the primary template. The spec() bodies come last,
// since they name the getter and method functions defined in between.
template <>
struct ClassTraits<host::HookResult> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::HookRegistry> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::HookDispatcher> {
  static ClassSpec spec();
};

namespace {

using Args_ = PyObject* const*;

// Turns the caller's phase text into the enum, raising ValueError with the parser's own message
// for text it refuses. register_builtin and dispatch both come through here, so they accept the
// same spellings.
host::HookWhen when_arg(const std::string& text) {
  auto when = host::parse_hook_when(text);
  if (!when) raise(PyExc_ValueError, when.error());
  return *when;
}

// ---------------------------------------------------------------------------------------
// HookResult

const host::HookResult& result(PyObject* self) { return value_of<host::HookResult>(self); }
Ref result_hook_id(PyObject* self) { return to_py_str(result(self).hook_id); }
Ref result_event(PyObject* self) { return to_py_str(result(self).event); }
Ref result_when(PyObject* self) { return to_py_str(host::to_string(result(self).when)); }
Ref result_ok(PyObject* self) { return to_py(result(self).ok); }
Ref result_error(PyObject* self) { return to_py(result(self).error); }
Ref result_duration(PyObject* self) { return to_py(result(self).duration_ms); }
// None stands for a hook that left no output. An output that is JSON null also reaches Python as
// None, so the caller cannot tell the two apart.
Ref result_output(PyObject* self) {
  const auto& out = result(self).output;
  return out ? json_to_py(*out) : Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------
// HookRegistry

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("HookRegistry", {}, args, kwargs);
  // The type is the one Python asked for, so a Python subclass gets an instance of itself and not
  // of the base class.
  return new_instance_of(type, host::HookRegistry());
}

constexpr Param kRegisterParams[] = {{"id"}, {"event"}, {"when"}, opt("match_"), opt("timeout_ms")};
// The id has two uses: it looks up the builtin function and it becomes the id of the registered
// hook. The checks made here come before registry.add, so a bad phase, match_ or id leaves the
// registry as it was.
Ref registry_register(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HookRegistry.register_builtin", kRegisterParams, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  std::string event = a.get<std::string>(1);
  std::string when = a.get<std::string>(2);
  // Only the type of match_ is checked at this point; its entries are converted after the phase
  // has been accepted. None and an omitted argument both end as an empty map.
  if (!a.none(3)) a.require_dict(3);
  const auto timeout_ms = a.get_or<std::uint64_t>(4, 1000);
  const host::HookRegistry& registry = value_of<host::HookRegistry>(self);
  const host::HookWhen phase = when_arg(when);
  std::map<std::string, json::Value> match;
  if (!a.none(3)) {
    DictItems items(a[3]);
    for (Py_ssize_t k = 0; k < items.size(); ++k) {
      std::string key = from_py<std::string>(items.key(k));
      match.emplace(std::move(key), py_to_json(items.value(k)));
    }
  }
  host::BuiltinHook fn = registry.builtin(id);
  if (!fn) raise(PyExc_ValueError, "no builtin `" + id + "`");
  // The id is moved only now because the error text above still needs it.
  registry.add(host::RegisteredHook{std::move(id), std::move(event), host::HookAction(std::move(fn)), std::move(match),
                                    timeout_ms, phase});
  return Ref::borrow(Py_None);
}

Ref registry_list_ids(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HookRegistry.list_ids", {}, args, nargs, kwnames);
  std::vector<std::string> ids;
  // The ids follow the order of the snapshot, and nothing here drops repeats.
  for (const auto& hook : value_of<host::HookRegistry>(self).snapshot()) ids.push_back(hook.id);
  return to_py(ids);
}

// ---------------------------------------------------------------------------------------
// HookDispatcher

constexpr Param kRegistryParam[] = {{"registry"}};
PyObject* dispatcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("HookDispatcher", kRegistryParam, args, kwargs);
  // This is a copy, which the next line moves into the dispatcher, so the Python registry object
  // keeps its own value.
  host::HookRegistry registry = a.instance<host::HookRegistry>(0);
  return new_instance_of(type, host::HookDispatcher(std::move(registry)));
}

constexpr Param kDispatchParams[] = {{"event"}, {"when"}, {"payload"}};
// All arguments become C++ values while the GIL is held, because block_on_host waits without it.
// The phase is parsed before the payload is converted, so a bad phase is reported first.
Ref dispatcher_dispatch(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HookDispatcher.dispatch", kDispatchParams, args, nargs, kwnames);
  std::string event = a.get<std::string>(0);
  const host::HookWhen when = when_arg(a.get<std::string>(1));
  json::Value payload = py_to_json(a[2]);
  host::HookDispatcher dispatcher = value_of<host::HookDispatcher>(self);
  // The lambda captures nothing and takes its values as parameters. A coroutine keeps its
  // parameters in its own frame, while captures would stay in the closure, which is a temporary
  // here.
  std::vector<host::HookResult> results = block_on_host(
      [](host::HookDispatcher d, std::string event, host::HookWhen when,
         json::Value payload) -> Task<std::vector<host::HookResult>> {
        // The dispatcher must outlive the awaited run; as a parameter of this coroutine it does.
        auto run = d.dispatch(std::move(event), when, std::move(payload));
        co_return co_await std::move(run);
      }(std::move(dispatcher), std::move(event), when, std::move(payload)));
  return records_to_py(std::move(results));
}

// ---------------------------------------------------------------------------------------
// Builtins called directly

constexpr Param kPayloadParam[] = {{"payload"}};
// The payload is converted to a JSON value and back, so the caller's own object is not modified
// and the result is a separate one.
Ref redact_secrets_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("redact_secrets", kPayloadParam, args, nargs, kwnames);
  return json_to_py(host::redact_secrets(py_to_json(a[0])));
}
Ref record_to_jsonl_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("record_to_jsonl", kPayloadParam, args, nargs, kwnames);
  json::Value payload = py_to_json(a[0]);
  // The append may wait for the file's lock and for the disk: not while holding the GIL.
  host::Result<json::Value> wrote = [&] {
    // The GIL is released only inside this lambda. The payload was converted before it, and the
    // error or the result is turned into Python objects after it, since both need the GIL.
    WithoutGil nogil;
    return host::record_to_jsonl(payload);
  }();
  return json_to_py(host_value(std::move(wrote)));
}

}  // namespace

ClassSpec ClassTraits<host::HookResult>::spec() {
  ClassSpec s;
  s.name = "HookResult";
  s.submodule = "host";
  s.getters = {getter<result_hook_id>("hook_id"), getter<result_event>("event"),
               getter<result_when>("when"),       getter<result_ok>("ok"),
               getter<result_error>("error"),     getter<result_duration>("duration_ms"),
               getter<result_output>("output")};
  return s;
}

ClassSpec ClassTraits<host::HookRegistry>::spec() {
  ClassSpec s;
  s.name = "HookRegistry";
  s.submodule = "host";
  s.text_signature = "()";
  // The defaults in this text are for display; the real ones are set in registry_register, so a
  // change to 1000 has to be made in both places.
  s.methods = {method<registry_register>("register_builtin", "($self, id, event, when, match_=None, timeout_ms=1000)"),
               method<registry_list_ids>("list_ids", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<registry_new>)}};
  return s;
}

ClassSpec ClassTraits<host::HookDispatcher>::spec() {
  ClassSpec s;
  s.name = "HookDispatcher";
  s.submodule = "host";
  s.text_signature = "(registry)";
  s.methods = {method<dispatcher_dispatch>("dispatch", "($self, event, when, payload)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<dispatcher_new>)}};
  return s;
}

// HookResult has no constructor slot but is still added, because dispatch hands out instances of
// it.
void add_hooks(Module& m) {
  m.add_class<host::HookResult>();
  m.add_class<host::HookRegistry>();
  m.add_class<host::HookDispatcher>();
  m.add_function(function<redact_secrets_fn>("redact_secrets", "(payload)"));
  m.add_function(function<record_to_jsonl_fn>("record_to_jsonl", "(payload)"));
}

}  // namespace kelvo::py
