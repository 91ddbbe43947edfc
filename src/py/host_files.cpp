// The host's folder tree and configuration (rows 1–5 of the `host` submodule), markdown
// documents and definitions (rows 6–8, 10–12).
#include <fmt/format.h>

#include "host/paths.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// HostPaths

template <fs::path (host::HostPaths::*Fn)() const>
Ref host_path_getter(PyObject* self) {
  return path_to_py((value_of<host::HostPaths>(self).*Fn)());
}
Ref host_root(PyObject* self) { return path_to_py(value_of<host::HostPaths>(self).root()); }

constexpr Param kRootParam[] = {{"root"}};
PyObject* host_paths_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("HostPaths", kRootParam, args, kwargs);
  return new_instance_of(type, host::HostPaths(path_arg(a, 0)));
}

constexpr Param kAgentIdParam[] = {{"agent_id"}};
Ref host_paths_agent(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostPaths.agent", kAgentIdParam, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  return new_instance(value_of<host::HostPaths>(self).agent(std::move(id)));
}
Ref host_paths_list(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostPaths.list_agent_ids", {}, args, nargs, kwnames);
  return to_py(value_of<host::HostPaths>(self).list_agent_ids());
}
Ref host_paths_ensure(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostPaths.ensure", {}, args, nargs, kwnames);
  host_value(value_of<host::HostPaths>(self).ensure());
  return Ref::borrow(Py_None);
}
Ref host_paths_repr(PyObject* self) {
  return to_py_str(fmt::format("HostPaths(root={})", host::display_path(value_of<host::HostPaths>(self).root())));
}

// ---------------------------------------------------------------------------------------
// AgentPaths

template <fs::path (host::AgentPaths::*Fn)() const>
Ref agent_path_getter(PyObject* self) {
  return path_to_py((value_of<host::AgentPaths>(self).*Fn)());
}
Ref agent_root(PyObject* self) { return path_to_py(value_of<host::AgentPaths>(self).root()); }
Ref agent_id(PyObject* self) { return to_py_str(value_of<host::AgentPaths>(self).agent_id()); }

constexpr Param kAgentPathsParams[] = {{"root"}, {"agent_id"}};
PyObject* agent_paths_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AgentPaths", kAgentPathsParams, args, kwargs);
  fs::path root = path_arg(a, 0);
  return new_instance_of(type, host::AgentPaths(std::move(root), a.get<std::string>(1)));
}
Ref agent_paths_ensure(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentPaths.ensure", {}, args, nargs, kwnames);
  host_value(value_of<host::AgentPaths>(self).ensure());
  return Ref::borrow(Py_None);
}
Ref agent_paths_repr(PyObject* self) {
  const auto& p = value_of<host::AgentPaths>(self);
  return to_py_str(fmt::format("AgentPaths(root={}, agent_id={})", host::display_path(p.root()), p.agent_id()));
}

// ---------------------------------------------------------------------------------------
// Module functions

Ref default_root(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("default_root", {}, args, nargs, kwnames);
  return path_to_py(host::default_root());
}

}  // namespace

ClassSpec ClassTraits<host::HostPaths>::spec() {
  using P = host::HostPaths;
  ClassSpec s;
  s.name = "HostPaths";
  s.submodule = "host";
  s.text_signature = "(root)";
  s.methods = {method<host_paths_agent>("agent", "($self, agent_id)"),
               method<host_paths_list>("list_agent_ids", "($self)"),
               method<host_paths_ensure>("ensure", "($self)")};
  s.getters = {getter<host_root>("root"),
               getter<host_path_getter<&P::config_yaml>>("config_yaml"),
               getter<host_path_getter<&P::agents_md>>("agents_md"),
               getter<host_path_getter<&P::agents_dir>>("agents_dir"),
               getter<host_path_getter<&P::channels_dir>>("channels_dir"),
               getter<host_path_getter<&P::crons_dir>>("crons_dir"),
               getter<host_path_getter<&P::tools_dir>>("tools_dir"),
               getter<host_path_getter<&P::registry_dir>>("registry_dir"),
               getter<host_path_getter<&P::evals_dir>>("evals_dir"),
               getter<host_path_getter<&P::mcp_dir>>("mcp_dir"),
               getter<host_path_getter<&P::events_jsonl>>("events_jsonl")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<host_paths_new>)},
             {Py_tp_repr, slot(&unary_trampoline<host_paths_repr>)}};
  return s;
}

ClassSpec ClassTraits<host::AgentPaths>::spec() {
  using P = host::AgentPaths;
  ClassSpec s;
  s.name = "AgentPaths";
  s.submodule = "host";
  s.text_signature = "(root, agent_id)";
  s.methods = {method<agent_paths_ensure>("ensure", "($self)")};
  s.getters = {getter<agent_root>("root"),
               getter<agent_id>("agent_id"),
               getter<agent_path_getter<&P::dir>>("dir"),
               getter<agent_path_getter<&P::agent_yaml>>("agent_yaml"),
               getter<agent_path_getter<&P::soul_md>>("soul_md"),
               getter<agent_path_getter<&P::rules_md>>("rules_md"),
               getter<agent_path_getter<&P::memory_md>>("memory_md"),
               getter<agent_path_getter<&P::user_md>>("user_md"),
               getter<agent_path_getter<&P::skills_dir>>("skills_dir"),
               getter<agent_path_getter<&P::hooks_dir>>("hooks_dir"),
               getter<agent_path_getter<&P::state_dir>>("state_dir"),
               getter<agent_path_getter<&P::threads_dir>>("threads_dir"),
               getter<agent_path_getter<&P::checkpoints_dir>>("checkpoints_dir"),
               getter<agent_path_getter<&P::memory_db>>("memory_db")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<agent_paths_new>)},
             {Py_tp_repr, slot(&unary_trampoline<agent_paths_repr>)}};
  return s;
}

void add_host_rows_1_8(Module& m) {
  m.add_class<host::HostPaths>();
  m.add_class<host::AgentPaths>();
  m.add_function(function<default_root>("default_root", "()"));
}

}  // namespace kelvo::py
