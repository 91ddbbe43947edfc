// Row 9 of the `host` submodule: HookDefinition, the read-only view of a hook file of an
// agent's hooks folder (AgentDefinition.hooks hands these out).
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {
namespace {

const host::HookDefinition& hook_of(PyObject* self) { return value_of<host::HookDefinition>(self); }
Ref hook_event(PyObject* self) { return to_py_str(hook_of(self).event); }
Ref hook_when(PyObject* self) { return to_py_str(hook_of(self).when); }
Ref hook_source(PyObject* self) { return opt_path_to_py(hook_of(self).source_path); }
Ref hook_match(PyObject* self) { return json_to_py(hook_of(self).match_); }
Ref hook_call(PyObject* self) { return json_to_py(hook_of(self).call); }
Ref hook_budget(PyObject* self) { return json_to_py(hook_of(self).budget); }

}  // namespace

ClassSpec ClassTraits<host::HookDefinition>::spec() {
  ClassSpec s;
  s.name = "HookDefinition";
  s.submodule = "host";
  s.getters = {getter<hook_event>("event"), getter<hook_when>("when"),   getter<hook_source>("source_path"),
               getter<hook_match>("match_"), getter<hook_call>("call"), getter<hook_budget>("budget")};
  return s;
}

void add_hook_definition(Module& m) { m.add_class<host::HookDefinition>(); }

}  // namespace kelvo::py
