// The `strategy` submodule: the values strategies exchange with the agent core and the
// opaque handles over native strategies.
#include <fmt/format.h>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py {
namespace {

// ---------------------------------------------------------------------------------------
// ToolRef

constexpr Param kToolRefParams[] = {{"id"}, {"name"}, {"handle"}};
PyObject* tool_ref_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ToolRef", kToolRefParams, args, kwargs);
  strategy::ToolRef ref;
  ref.id = a.get<std::string>(0);
  ref.name = a.get<std::string>(1);
  ref.handle = a.instance<CallableHandle>(2).callable;
  return new_instance_of(type, std::move(ref));
}
Ref tool_ref_id(PyObject* self) { return to_py_str(Borrowed<strategy::ToolRef>(self)->id); }
Ref tool_ref_name(PyObject* self) { return to_py_str(Borrowed<strategy::ToolRef>(self)->name); }
// A new Callable object over the same native callable, not the object passed in.
Ref tool_ref_handle(PyObject* self) {
  callable::CallablePtr handle = Borrowed<strategy::ToolRef>(self)->handle;
  return new_instance(CallableHandle{std::move(handle)});
}
Ref tool_ref_repr(PyObject* self) {
  Borrowed<strategy::ToolRef> r(self);
  return to_py_str(fmt::format("ToolRef(id={}, name={})", text::debug_quote(r->id), text::debug_quote(r->name)));
}

// ---------------------------------------------------------------------------------------
// Strategy handles: opaque, printed as the bare class name.

template <class Handle>
Ref handle_repr(PyObject*) {
  return to_py_str(ClassTraits<Handle>::spec().name);
}

}  // namespace

ClassSpec ClassTraits<strategy::ToolRef>::spec() {
  ClassSpec s;
  s.name = "ToolRef";
  s.submodule = "strategy";
  s.text_signature = "(id, name, handle)";
  s.frozen = false;
  s.getters = {getter<tool_ref_id>("id"), getter<tool_ref_name>("name"), getter<tool_ref_handle>("handle")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<tool_ref_new>)}, {Py_tp_repr, slot(&unary_trampoline<tool_ref_repr>)}};
  return s;
}

ClassSpec ClassTraits<ToolStrategyHandle>::spec() {
  ClassSpec s;
  s.name = "ToolStrategyHandle";
  s.submodule = "strategy";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<ToolStrategyHandle>>)}};
  return s;
}

ClassSpec ClassTraits<MemoryStrategyHandle>::spec() {
  ClassSpec s;
  s.name = "MemoryStrategyHandle";
  s.submodule = "strategy";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<MemoryStrategyHandle>>)}};
  return s;
}

void build_strategy(Module& parent) {
  Module m = Module::create("strategy");
  // Registration order of the submodule: Termination, RoutingTarget, SkillRef, ToolRef,
  // Policy, PolicyDecision, MemoryStrategyHandle, SkillStrategyHandle, ToolStrategyHandle,
  // RoutingStrategyHandle, PolicyStrategyHandle, then the five *_strategy_from_factory
  // functions. Classes not yet bound are added at their marked places.
  // Termination, RoutingTarget, SkillRef go here.
  m.add_class<strategy::ToolRef>();
  // Policy, PolicyDecision go here.
  m.add_class<MemoryStrategyHandle>();
  // SkillStrategyHandle goes here.
  m.add_class<ToolStrategyHandle>();
  // RoutingStrategyHandle, PolicyStrategyHandle, then the factory functions go here.
  parent.attach(m);
}

}  // namespace kelvo::py
