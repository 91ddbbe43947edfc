// The `tool` submodule: tool schemas, descriptors, tool sets and the guest tool set builder.
#include <fmt/format.h>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/version.hpp"
#include "py/guest/classes.hpp"
#include "py/guest/tool_adapter.hpp"
#include "py/tool_classes.hpp"

namespace kelvo::py {
namespace {

void* slot(auto fn) { return reinterpret_cast<void*>(fn); }

// ---------------------------------------------------------------------------------------
// ToolSchema

constexpr Param kValueParam[] = {{"value"}};
PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolSchema", kValueParam, args, kwargs);
  return new_instance_of(type, ToolSchemaValue{py_to_json(a[0])});
}
Ref schema_empty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("empty_object", {}, args, nargs, kwnames);
  return new_instance(ToolSchemaValue{tool::ToolSchema::empty_object().value});
}
Ref schema_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolSchema.to_dict", {}, args, nargs, kwnames);
  return json_to_py(unchecked_value<ToolSchemaValue>(self).value);
}
Ref schema_repr(PyObject* self) {
  return to_py_str(fmt::format("ToolSchema({})", json::dump(unchecked_value<ToolSchemaValue>(self).value)));
}

// ---------------------------------------------------------------------------------------
// ToolDescriptor

constexpr Param kDescriptorParams[] = {{"id"}, {"name"}, {"description"}, opt("schema")};
PyObject* descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolDescriptor", kDescriptorParams, args, kwargs);
  tool::ToolDescriptor d;
  d.id = a.get<std::string>(0);
  d.name = a.get<std::string>(1);
  d.description = a.get<std::string>(2);
  if (!a.none(3)) {
    try {
      d.schema = value_of<ToolSchemaValue>(a[3]).value;
    } catch (const PyErrorSet&) {
      a.prefix_type_error(3);
    }
  }
  return new_instance_of(type, std::move(d));
}
Ref descriptor_id(PyObject* self) { return to_py_str(unchecked_value<tool::ToolDescriptor>(self).id); }
Ref descriptor_name(PyObject* self) { return to_py_str(unchecked_value<tool::ToolDescriptor>(self).name); }
Ref descriptor_description(PyObject* self) {
  return to_py_str(unchecked_value<tool::ToolDescriptor>(self).description);
}
Ref descriptor_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ToolDescriptor.schema", {}, args, nargs, kwnames);
  return new_instance(ToolSchemaValue{unchecked_value<tool::ToolDescriptor>(self).schema});
}
Ref descriptor_repr(PyObject* self) {
  const auto& d = unchecked_value<tool::ToolDescriptor>(self);
  return to_py_str(fmt::format("ToolDescriptor(id={}, name={})", text::debug_quote(d.id), text::debug_quote(d.name)));
}

// ---------------------------------------------------------------------------------------
// ToolSet

constexpr Param kToolSetParams[] = {{"id"}, {"version"}};
PyObject* toolset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolSet", kToolSetParams, args, kwargs);
  std::string id = a.get<std::string>(0);
  a.get<std::string>(1);
  auto set = std::make_shared<tool::ToolSet>();
  set->id = ToolSetId(std::move(id));
  set->version = parse_version(a[1]);
  return new_instance_of(type, ToolSetHandle{std::move(set)});
}
const tool::ToolSet& toolset(PyObject* self) { return *Borrowed<ToolSetHandle>(self)->set; }
Ref toolset_id(PyObject* self) { return to_py_str(toolset(self).id.value()); }
Ref toolset_version(PyObject* self) { return to_py_str(toolset(self).version.to_string()); }
Ref toolset_description(PyObject* self) { return to_py_str(toolset(self).description); }
Ref toolset_author(PyObject* self) { return to_py(toolset(self).author); }
Py_ssize_t toolset_len(PyObject* self) noexcept {
  return guard([&] { return static_cast<Py_ssize_t>(toolset(self).tools.size()); }, static_cast<Py_ssize_t>(-1));
}
Ref toolset_repr(PyObject* self) {
  const tool::ToolSet& s = toolset(self);
  return to_py_str(fmt::format("ToolSet(id={}, version={}, tools={})", text::debug_quote(s.id.value()),
                               text::debug_quote(s.version.to_string()), s.tools.size()));
}

}  // namespace

ClassSpec ClassTraits<ToolSchemaValue>::spec() {
  ClassSpec s;
  s.name = "ToolSchema";
  s.submodule = "tool";
  s.text_signature = "(value)";
  s.methods = {static_method<schema_empty>("empty_object", "()"), method<schema_to_dict>("to_dict", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<schema_new>)}, {Py_tp_repr, slot(&unary_trampoline<schema_repr>)}};
  return s;
}

ClassSpec ClassTraits<tool::ToolDescriptor>::spec() {
  ClassSpec s;
  s.name = "ToolDescriptor";
  s.submodule = "tool";
  s.text_signature = "(id, name, description, schema=None)";
  s.methods = {method<descriptor_schema>("schema", "($self)")};
  s.getters = {getter<descriptor_id>("id"), getter<descriptor_name>("name"),
               getter<descriptor_description>("description")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<descriptor_new>)},
             {Py_tp_repr, slot(&unary_trampoline<descriptor_repr>)}};
  return s;
}

ClassSpec ClassTraits<ToolSetHandle>::spec() {
  ClassSpec s;
  s.name = "ToolSet";
  s.submodule = "tool";
  s.text_signature = "(id, version)";
  s.frozen = false;
  s.getters = {getter<toolset_id>("id"), getter<toolset_version>("version"),
               getter<toolset_description>("description"), getter<toolset_author>("author")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<toolset_new>)},
             {Py_tp_repr, slot(&unary_trampoline<toolset_repr>)},
             {Py_sq_length, slot(&toolset_len)}};
  return s;
}

constexpr Param kBuildToolsetParams[] = {{"id"}, {"version"}, opt("keys")};
Ref build_guest_toolset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("build_guest_toolset", kBuildToolsetParams, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  std::string version = a.get<std::string>(1);
  auto keys = a.get_opt<std::vector<std::string>>(2);
  return new_instance(ToolSetHandle{guest::build_toolset_from_factories(id, version, keys)});
}

void build_tool(Module& parent) {
  Module m = Module::create("tool");
  m.add_class<ToolSchemaValue>();
  m.add_class<tool::ToolDescriptor>();
  m.add_class<ToolSetHandle>();
  parent.attach(m);
}

}  // namespace kelvo::py
