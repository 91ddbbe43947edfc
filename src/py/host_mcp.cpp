// MCP configuration and bridge (rows 44–47 of the `host` submodule): MCPToolSpec,
// MCPServerConfig, McpBridge and load_mcp_servers.
//
// A Python mock handler is called through the one guest-call path: it runs on the guest
// pool with the interpreter lock, never on a host worker, and whatever it raises comes back
// as "mcp error: {ExceptionType}: {text}".
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/mcp.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {

// The specializations stand ahead of the helpers because an explicit specialization must be
// declared before any use that would instantiate the primary template. Their spec() bodies wait
// until the end of the file, since they name the functions defined in between.
template <>
struct ClassTraits<host::MCPToolSpec> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::MCPServerConfig> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::McpBridge> {
  static ClassSpec spec();
};

namespace {

using Args_ = PyObject* const*;

// ---------------------------------------------------------------------------------------
// MCPToolSpec

const host::MCPToolSpec& tool(PyObject* self) { return value_of<host::MCPToolSpec>(self); }
Ref tool_name(PyObject* self) { return to_py_str(tool(self).name); }
Ref tool_description(PyObject* self) { return to_py_str(tool(self).description); }
// The JSON is converted on each read, so editing the returned object does not change the stored
// schema.
Ref tool_schema(PyObject* self) { return json_to_py(tool(self).schema); }

// The order here fixes the indexes used in tool_new: 0 is name, 1 is description, 2 is schema.
constexpr Param kToolParams[] = {{"name"}, opt("description"), opt("schema")};
PyObject* tool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MCPToolSpec", kToolParams, args, kwargs);
  host::MCPToolSpec spec;
  spec.name = a.get<std::string>(0);
  // description is tested with given and schema with none, in line with description=... and
  // schema=None in the signature. An explicit None therefore reaches the string conversion for
  // description, while for schema it keeps the field's default.
  if (a.given(1)) spec.description = a.get<std::string>(1);
  if (!a.none(2)) spec.schema = py_to_json(a[2]);
  return new_instance_of(type, std::move(spec));
}

// ---------------------------------------------------------------------------------------
// MCPServerConfig

const host::MCPServerConfig& server(PyObject* self) { return value_of<host::MCPServerConfig>(self); }
Ref server_id(PyObject* self) { return to_py_str(server(self).id); }
Ref server_command(PyObject* self) { return to_py(server(self).command); }
// Builds a new dict for each read, so changing it from Python does not alter the config. The
// std::map is walked in key order, so an env passed as B, A comes back as A, B.
Ref env_to_py(const std::map<std::string, std::string>& env) {
  Ref dict = check(PyDict_New());
  for (const auto& [k, v] : env) {
    Ref value = to_py_str(v);
    // The temporary key lives until the end of the full expression, long enough for PyDict_SetItem
    // to take its own reference. On failure the Python error is already set, and the Ref drops the
    // half-filled dict.
    if (PyDict_SetItem(dict.get(), to_py_str(k).get(), value.get()) != 0) throw PyErrorSet{};
  }
  return dict;
}
Ref server_env(PyObject* self) { return env_to_py(server(self).env); }
Ref server_tools(PyObject* self) { return records_to_py(server(self).tools); }

constexpr Param kServerParams[] = {{"id"}, {"command"}, opt("env"), opt("tools")};
PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MCPServerConfig", kServerParams, args, kwargs);
  host::MCPServerConfig config;
  config.id = a.get<std::string>(0);
  config.command = a.get<std::vector<std::string>>(1);
  if (!a.none(2)) {
    // Stands outside the try, so a value that is not a dict is refused by this check alone; the
    // prefixing below is for errors from single keys and values.
    a.require_dict(2);
    try {
      DictItems items(a[2]);
      for (Py_ssize_t k = 0; k < items.size(); ++k) {
        std::string key = from_py<std::string>(items.key(k));
        // The right side of an assignment is evaluated first, so a value that fails to convert
        // leaves no empty entry behind, and key is moved only after the conversion succeeded.
        config.env[std::move(key)] = from_py<std::string>(items.value(k));
      }
    } catch (const PyErrorSet&) {
      a.prefix_type_error(2);
    }
  }
  if (!a.none(3)) config.tools = a.instances<host::MCPToolSpec>(3);
  return new_instance_of(type, std::move(config));
}

// ---------------------------------------------------------------------------------------
// McpBridge

// The handler as the bridge sees it: the Python object called with (name, args).
host::McpMockHandler python_handler(GuestRef target) {
  using Fn = std::function<Task<host::Result<json::Value>>(std::string, json::Value)>;
  // The std::function may be called many times, so each call copies target and leaves the captured
  // one in place for the next.
  return std::make_shared<const Fn>([target = std::move(target)](std::string name, json::Value args) {
    // The coroutine lambda captures nothing and takes its state as parameters. Parameters are
    // moved or copied into the coroutine frame, whereas captures would stay in the closure object,
    // which is gone once the call expression ends.
    return [](GuestRef target, std::string name, json::Value args) -> Task<host::Result<json::Value>> {
      // The callback that builds the arguments holds references to name and args. That works
      // because both live in this coroutine's frame, which stays alive across the co_await below.
      // The Python objects are made inside the callback, not here, as this coroutine does not
      // itself hold the interpreter lock.
      auto call = guest::invoke_guest(
          std::move(target), "",
          [&name, &args] { return std::vector<Ref>{to_py_str(name), json_to_py(args)}; }, guest::Resolve::Target);
      guest::GuestResult r = co_await std::move(call);
      // A raised exception becomes an ordinary Mcp error result and does not unwind through the
      // bridge: ValueError("no tool") reaches the caller as "mcp error: ValueError: no tool".
      if (!r) co_return host::HostError::message(host::HostErrorKind::Mcp, r.error().text);
      co_return std::move(*r);
    }(target, std::move(name), std::move(args));
  });
}

constexpr Param kConfigParam[] = {{"config"}};
PyObject* bridge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("McpBridge", kConfigParam, args, kwargs);
  return new_instance_of(type, host::McpBridge(a.instance<host::MCPServerConfig>(0)));
}

Ref bridge_tools(PyObject* self) { return records_to_py(value_of<host::McpBridge>(self).tools()); }

constexpr Param kHandlerParam[] = {{"handler"}};
Ref bridge_set_mock(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("McpBridge.set_mock", kHandlerParam, args, nargs, kwnames);
  // The handler is wrapped in a GuestRef because the bridge calls it later, when this call's
  // argument array no longer exists.
  value_of<host::McpBridge>(self).set_mock(python_handler(GuestRef(a[0])));
  return Ref::borrow(Py_None);
}

constexpr Param kCallParams[] = {{"name"}, {"args"}};
Ref bridge_call(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("McpBridge.call", kCallParams, args, nargs, kwnames);
  std::string name = a.get<std::string>(0);
  // Both arguments become C++ values before the wait, because reading Python objects needs the
  // interpreter lock, which block_on_host releases.
  json::Value call_args = py_to_json(a[1]);
  // The coroutine gets its own copy of the bridge, so it does not reach into the Python object
  // while the lock is released.
  host::McpBridge bridge = value_of<host::McpBridge>(self);
  json::Value out = block_on_host(
      [](host::McpBridge b, std::string name, json::Value call_args) -> Task<host::Result<json::Value>> {
        // b is a parameter in the coroutine frame, so it outlives the task that its call returns.
        auto run = b.call(std::move(name), std::move(call_args));
        co_return co_await std::move(run);
      }(std::move(bridge), std::move(name), std::move(call_args)));
  return json_to_py(out);
}

constexpr Param kDirParam[] = {{"mcp_dir"}};
Ref load_mcp_servers_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("load_mcp_servers", kDirParam, args, nargs, kwnames);
  // host_value unwraps the result, so a failed load leaves as a Python exception and only a
  // successful list is converted.
  return records_to_py(host_value(host::load_mcp_servers(path_arg(a, 0))));
}

}  // namespace

ClassSpec ClassTraits<host::MCPToolSpec>::spec() {
  ClassSpec s;
  s.name = "MCPToolSpec";
  s.submodule = "host";
  // This text is only what Python shows as the signature; parsing follows kToolParams, so a
  // changed parameter has to be edited in both places.
  s.text_signature = "(name, description=..., schema=None)";
  s.getters = {getter<tool_name>("name"), getter<tool_description>("description"), getter<tool_schema>("schema")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<tool_new>)}};
  return s;
}

ClassSpec ClassTraits<host::MCPServerConfig>::spec() {
  ClassSpec s;
  s.name = "MCPServerConfig";
  s.submodule = "host";
  s.text_signature = "(id, command, env=None, tools=None)";
  s.getters = {getter<server_id>("id"), getter<server_command>("command"), getter<server_env>("env"),
               getter<server_tools>("tools")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<server_new>)}};
  return s;
}

ClassSpec ClassTraits<host::McpBridge>::spec() {
  ClassSpec s;
  s.name = "McpBridge";
  s.submodule = "host";
  s.text_signature = "(config)";
  s.methods = {method<bridge_set_mock>("set_mock", "($self, handler)"),
               method<bridge_call>("call", "($self, name, args)")};
  s.getters = {getter<bridge_tools>("tools")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<bridge_new>)}};
  return s;
}

// Registers rows 44 to 47 in their order: the three classes, then the loader function.
void add_mcp_servers(Module& m) {
  m.add_class<host::MCPToolSpec>();
  m.add_class<host::MCPServerConfig>();
  m.add_class<host::McpBridge>();
  m.add_function(function<load_mcp_servers_fn>("load_mcp_servers", "(mcp_dir)"));
}

}  // namespace kelvo::py
