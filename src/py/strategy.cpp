// The `strategy` submodule: the values strategies exchange with the agent core, the opaque
// handles over native strategies, and the strategies built from guest factories.
#include <fmt/format.h>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/guest/factory_strategies.hpp"
#include "py/guest/registry.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py {
namespace {

// A new Callable object over the same native callable, not the object passed in.
Ref callable_object(callable::CallablePtr handle) { return new_instance(CallableHandle{std::move(handle)}); }

// "None" or "Some(v)".
template <class T>
std::string optional_text(const std::optional<T>& v) {
  // A present zero stays distinct from an absent value: 0 gives "Some(0)", an empty optional gives
  // "None".
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Tests presence and not content, so an empty but present string reaches Python as a str and not
// as None.
Ref optional_str(const std::optional<std::string>& v) { return v ? to_py_str(*v) : Ref::borrow(Py_None); }

// ---------------------------------------------------------------------------------------
// Termination

Ref termination_continue(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The Python name ends in an underscore because continue is a Python keyword and could not be
  // called as an attribute.
  Args a("continue_", {}, args, nargs, kwnames);
  return new_instance(harness::Verdict::keep_going());
}
// Shared by Termination.done and PolicyDecision.deny; renaming the parameter changes the keyword
// for both.
constexpr Param kReasonParam[] = {{"reason"}};
Ref termination_done(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("done", kReasonParam, args, nargs, kwnames);
  return new_instance(harness::Verdict::stop(a.get<std::string>(0)));
}
Ref termination_is_done(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("is_done", {}, args, nargs, kwnames);
  return to_py(Borrowed<harness::Verdict>(self)->stops());
}
// Derived from stops() on each read, as is_done is, so the two cannot disagree.
Ref termination_kind(PyObject* self) { return to_py_str(Borrowed<harness::Verdict>(self)->stops() ? "done" : "continue"); }
Ref termination_reason(PyObject* self) { return optional_str(Borrowed<harness::Verdict>(self)->reason); }
Ref termination_repr(PyObject* self) {
  Borrowed<harness::Verdict> v(self);
  // Branches on the reason itself because the line below dereferences it; an absent reason must
  // leave here.
  if (!v->reason) return to_py_str("Termination(continue)");
  return to_py_str(fmt::format("Termination(done={})", text::debug_quote(*v->reason)));
}

// ---------------------------------------------------------------------------------------
// RoutingTarget

constexpr Param kRoutingTargetParams[] = {{"label"}, {"handle"}};
// The handle argument must be a Python object wrapping a CallableHandle. Only the native callable
// is taken out of it, so the target does not keep the Python wrapper.
PyObject* routing_target_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("RoutingTarget", kRoutingTargetParams, args, kwargs);
  strategy::RoutingTarget t;
  t.label = a.get<std::string>(0);
  t.handle = a.instance<CallableHandle>(1).callable;
  return new_instance_of(type, std::move(t));
}
Ref routing_target_label(PyObject* self) { return to_py_str(Borrowed<strategy::RoutingTarget>(self)->label); }
// Each read wraps the callable anew, so in Python `t.handle is t.handle` is false; callers should
// not rely on identity.
Ref routing_target_handle(PyObject* self) { return callable_object(Borrowed<strategy::RoutingTarget>(self)->handle); }
// The handle is left out, so targets with equal labels print alike even when they call different
// things.
Ref routing_target_repr(PyObject* self) {
  return to_py_str(
      fmt::format("RoutingTarget(label={})", text::debug_quote(Borrowed<strategy::RoutingTarget>(self)->label)));
}

// ---------------------------------------------------------------------------------------
// SkillRef

constexpr Param kSkillRefParams[] = {{"id"}, {"name"}, opt("priority")};
// id and name are required, priority may be omitted. The indexes follow kSkillRefParams, and since
// id and name are both strings the compiler would not notice a swap.
PyObject* skill_ref_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("SkillRef", kSkillRefParams, args, kwargs);
  strategy::SkillRef r;
  r.id = a.get<std::string>(0);
  r.name = a.get<std::string>(1);
  // The fallback 0 is repeated in the class's text_signature and must be changed in both places.
  // The field is eight bits wide, so it can hold 0 to 255.
  r.priority = a.get_or<std::uint8_t>(2, 0);
  return new_instance_of(type, std::move(r));
}
Ref skill_ref_id(PyObject* self) { return to_py_str(Borrowed<strategy::SkillRef>(self)->id); }
Ref skill_ref_name(PyObject* self) { return to_py_str(Borrowed<strategy::SkillRef>(self)->name); }
Ref skill_ref_priority(PyObject* self) { return to_py(Borrowed<strategy::SkillRef>(self)->priority); }
// fmt prints std::uint8_t as a number and not as a character, so priority 7 appears as
// "priority=7".
Ref skill_ref_repr(PyObject* self) {
  Borrowed<strategy::SkillRef> r(self);
  return to_py_str(fmt::format("SkillRef(id={}, name={}, priority={})", text::debug_quote(r->id),
                               text::debug_quote(r->name), r->priority));
}

// ---------------------------------------------------------------------------------------
// ToolRef

constexpr Param kToolRefParams[] = {{"id"}, {"name"}, {"handle"}};
// Reads its fields in the order of kToolRefParams. As in routing_target_new, the native callable
// is kept and the Python wrapper is not.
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
Ref tool_ref_handle(PyObject* self) { return callable_object(Borrowed<strategy::ToolRef>(self)->handle); }
// Shows id and name only; the handle is available through its getter.
Ref tool_ref_repr(PyObject* self) {
  Borrowed<strategy::ToolRef> r(self);
  return to_py_str(fmt::format("ToolRef(id={}, name={})", text::debug_quote(r->id), text::debug_quote(r->name)));
}

// ---------------------------------------------------------------------------------------
// Policy

// Omitted or None: unrestricted. A sequence of str (not a str itself): exactly those names,
// so an empty list grants nothing.
strategy::AllowList allow_list_arg(const Args& a, std::size_t i) {
  // This test has to come before the conversion below, which expects a sequence of strings and has
  // no meaning for None.
  if (a.none(i)) return strategy::AllowList::any();
  return strategy::AllowList::only(a.get<std::vector<std::string>>(i));
}
// Mirrors allow_list_arg, so the two special cases survive a round trip: None becomes any() and
// reads back as None, while [] becomes only({}) and reads back as an empty sequence. Testing
// unrestricted() first keeps "every name" apart from "no name".
Ref allow_list_to_py(const strategy::AllowList& list) {
  if (list.unrestricted()) return Ref::borrow(Py_None);
  return to_py(list.names());
}
// Gives "any" for an unrestricted list and a number otherwise, so "0" means that nothing is
// granted.
std::string allow_list_count(const strategy::AllowList& list) {
  return list.unrestricted() ? std::string("any") : std::to_string(list.names().size());
}

// All four are optional. Policy() therefore restricts nothing and prints as Policy(toolsets=any,
// models=any, tokens=None, micro_usd=None).
constexpr Param kPolicyParams[] = {opt("allowed_toolsets"), opt("max_tokens_per_call"),
                                   opt("max_money_micro_usd_per_call"), opt("allowed_models")};
// Positions 0 and 3 are the name lists, 1 and 2 the numeric caps, as in kPolicyParams. The two
// lists have the same type, so exchanging their indexes would compile and mix up toolsets with
// models.
PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Policy", kPolicyParams, args, kwargs);
  strategy::Policy p;
  p.allowed_toolsets = allow_list_arg(a, 0);
  // Omitted stays an empty optional and does not become 0, so "no cap" and "a cap of zero" remain
  // different. The token cap is 32 bits wide, the money cap below 64.
  p.max_tokens_per_call = a.get_opt<std::uint32_t>(1);
  p.max_money_micro_usd_per_call = a.get_opt<std::uint64_t>(2);
  p.allowed_models = allow_list_arg(a, 3);
  return new_instance_of(type, std::move(p));
}
using PolicyRef = Borrowed<strategy::Policy>;
Ref policy_toolsets(PyObject* self) { return allow_list_to_py(PolicyRef(self)->allowed_toolsets); }
Ref policy_models(PyObject* self) { return allow_list_to_py(PolicyRef(self)->allowed_models); }
// An absent cap reads as None, matching what the constructor accepts.
Ref policy_max_tokens(PyObject* self) { return to_py(PolicyRef(self)->max_tokens_per_call); }
Ref policy_max_money(PyObject* self) { return to_py(PolicyRef(self)->max_money_micro_usd_per_call); }
constexpr Param kChildParam[] = {{"child"}};
// Returns a new Policy; self and child are left as they were.
Ref policy_narrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("narrow", kChildParam, args, nargs, kwnames);
  // Both policies are copied before they are combined. The temporary borrow of self ends with its
  // statement, so none is held while the result object is created, and passing a policy to its own
  // narrow needs no special case.
  strategy::Policy child = a.instance<strategy::Policy>(0);
  strategy::Policy parent = *PolicyRef(self);
  // The argument order carries the roles: self is the parent and the argument the child.
  return new_instance(strategy::narrow(parent, child));
}
// Prints how many names each list holds, not which. Two toolsets and a token cap of 4096 give
// Policy(toolsets=2, models=any, tokens=Some(4096), micro_usd=None), so policies granting
// different names can look the same.
Ref policy_repr(PyObject* self) {
  PolicyRef p(self);
  return to_py_str(fmt::format("Policy(toolsets={}, models={}, tokens={}, micro_usd={})",
                               allow_list_count(p->allowed_toolsets), allow_list_count(p->allowed_models),
                               optional_text(p->max_tokens_per_call), optional_text(p->max_money_micro_usd_per_call)));
}

// ---------------------------------------------------------------------------------------
// PolicyDecision

Ref decision_allow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("allow", {}, args, nargs, kwnames);
  return new_instance(strategy::PolicyDecision::allow());
}
// The reason is a required parameter, so a denial made from Python always carries one; allow takes
// no argument.
Ref decision_deny(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("deny", kReasonParam, args, nargs, kwnames);
  return new_instance(strategy::PolicyDecision::deny(a.get<std::string>(0)));
}
Ref decision_kind(PyObject* self) { return to_py_str(Borrowed<strategy::PolicyDecision>(self)->kind_name()); }
// None when the decision holds no reason.
Ref decision_reason(PyObject* self) { return optional_str(Borrowed<strategy::PolicyDecision>(self)->reason); }
Ref decision_repr(PyObject* self) {
  Borrowed<strategy::PolicyDecision> d(self);
  // A missing reason is what selects the "allow" text, and it also guards the dereference below.
  if (!d->reason) return to_py_str("PolicyDecision(allow)");
  return to_py_str(fmt::format("PolicyDecision(deny={})", text::debug_quote(*d->reason)));
}

// ---------------------------------------------------------------------------------------
// Strategy handles: opaque, printed as the bare class name.

template <class Handle>
Ref handle_repr(PyObject*) {
  // Takes the name from the class spec and ignores the instance, so all handles of one class print
  // alike.
  return to_py_str(ClassTraits<Handle>::spec().name);
}

// Builds the common spec of the five handle classes. It lists only a repr slot, so Python gets
// instances from the *_from_factory functions and not by calling the class. The repr calls spec()
// again, which does not recurse because only the trampoline's address is stored here.
template <class Handle>
ClassSpec handle_spec(const char* name) {
  ClassSpec s;
  s.name = name;
  s.submodule = "strategy";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<handle_repr<Handle>>)}};
  return s;
}

// ---------------------------------------------------------------------------------------
// Strategies from guest factories

constexpr Param kKeyParam[] = {{"key"}};
// Common body of the five factory functions: it resolves a key to a guest target, wraps that in
// Adapter, the native strategy, and returns it inside Handle, the Python class. First and Second
// are the categories searched. memory_strategy_from_factory with key "k" tries ("strategy:memory",
// "k") and then ("memory", "k"). If Second begins with a terminating zero, First alone is
// searched.
template <class Handle, class Adapter, const char* Name, const char* First, const char* Second>
Ref from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(Name, kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The target under (First, key), else under (Second, key); the KeyError of the last lookup.
  guest::GuestTarget target = Second[0] == '\0'
                                  ? guest::require_guest_factory(First, key, guest::KeyShown::quoted)
                                  : guest::require_guest_factory({First, Second}, key, guest::KeyShown::quoted);
  // Reached only after the lookup succeeded. The lookup runs in this call and not at the
  // strategy's first use, so an unknown key fails here and leaves no half-built handle. The target
  // is moved into the adapter, and the handle owns the adapter through a shared pointer.
  return new_instance(Handle{std::make_shared<Adapter>(std::move(target))});
}

// These are arrays and not literals at the point of use because a const char* template argument
// must name an object with static storage.
constexpr char kMemoryName[] = "memory_strategy_from_factory";
constexpr char kSkillName[] = "skill_strategy_from_factory";
constexpr char kToolName[] = "tool_strategy_from_factory";
constexpr char kRoutingName[] = "routing_strategy_from_factory";
constexpr char kPolicyName[] = "policy_strategy_from_factory";
// Categories for the guest factory lookup. They have to match the categories used at registration
// character for character, or the lookup ends in a KeyError.
constexpr char kStrategyMemory[] = "strategy:memory";
constexpr char kStrategySkill[] = "strategy:skill";
constexpr char kStrategyTool[] = "strategy:tool";
constexpr char kStrategyRouting[] = "strategy:routing";
constexpr char kStrategyPolicy[] = "strategy:policy";
// Shorter categories, passed as Second and tried after the "strategy:" ones above.
constexpr char kMemory[] = "memory";
constexpr char kSkill[] = "skill";
constexpr char kTool[] = "tool";
constexpr char kNone[] = "";

}  // namespace

ClassSpec ClassTraits<harness::Verdict>::spec() {
  ClassSpec s;
  // Python sees Termination while the C++ type is harness::Verdict; this string is what ties the
  // two names together.
  s.name = "Termination";
  s.submodule = "strategy";
  s.doc = "`Termination` \xe2\x80\x94 `Continue` or `Done(reason)`.";
  s.frozen = false;
  // With no Py_tp_new listed, the static methods continue_ and done are how Python code obtains a
  // value.
  s.methods = {method<termination_is_done>("is_done", "($self)"),
               static_method<termination_continue>("continue_", "()"),
               static_method<termination_done>("done", "(reason)")};
  s.getters = {getter<termination_kind>("kind"), getter<termination_reason>("reason")};
  // Comparison works on the native values and not on object identity. No Py_tp_hash is listed, and
  // CPython does not inherit the default hash for a type that sets rich comparison alone.
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<termination_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<harness::Verdict>>)}};
  return s;
}

ClassSpec ClassTraits<strategy::RoutingTarget>::spec() {
  ClassSpec s;
  s.name = "RoutingTarget";
  s.submodule = "strategy";
  // Descriptive text only. The accepted names come from kRoutingTargetParams, so a change there
  // must be repeated here.
  s.text_signature = "(label, handle)";
  s.frozen = false;
  s.getters = {getter<routing_target_label>("label"), getter<routing_target_handle>("handle")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<routing_target_new>)},
             {Py_tp_repr, slot(&unary_trampoline<routing_target_repr>)}};
  return s;
}

ClassSpec ClassTraits<strategy::SkillRef>::spec() {
  ClassSpec s;
  s.name = "SkillRef";
  s.submodule = "strategy";
  // Repeats the default from skill_ref_new for display; editing it here does not change what is
  // stored.
  s.text_signature = "(id, name, priority=0)";
  s.frozen = false;
  s.getters = {getter<skill_ref_id>("id"), getter<skill_ref_name>("name"), getter<skill_ref_priority>("priority")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<skill_ref_new>)}, {Py_tp_repr, slot(&unary_trampoline<skill_ref_repr>)}};
  return s;
}

ClassSpec ClassTraits<strategy::ToolRef>::spec() {
  ClassSpec s;
  s.name = "ToolRef";
  s.submodule = "strategy";
  s.text_signature = "(id, name, handle)";
  s.frozen = false;
  // handle goes through callable_object, so it has the same fresh-wrapper behaviour as
  // RoutingTarget.handle.
  s.getters = {getter<tool_ref_id>("id"), getter<tool_ref_name>("name"), getter<tool_ref_handle>("handle")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<tool_ref_new>)}, {Py_tp_repr, slot(&unary_trampoline<tool_ref_repr>)}};
  return s;
}

ClassSpec ClassTraits<strategy::Policy>::spec() {
  ClassSpec s;
  s.name = "Policy";
  s.submodule = "strategy";
  // The lists show "..." as their default because leaving them out is not the same as passing an
  // empty list.
  s.text_signature = "(allowed_toolsets=..., max_tokens_per_call=None, max_money_micro_usd_per_call=None, allowed_models=...)";
  s.doc =
      "Grants and per-call caps. `allowed_toolsets` and `allowed_models` left out (or None)\n"
      "allow every name; a list allows exactly the names in it, so an empty list allows\n"
      "none. Their getters give None for \"every name\".";
  s.frozen = false;
  s.methods = {method<policy_narrow>("narrow", "($self, child)",
                                     "Narrow `self` against a child policy (intersection of grants).")};
  s.getters = {getter<policy_toolsets>("allowed_toolsets"), getter<policy_models>("allowed_models"),
               getter<policy_max_tokens>("max_tokens_per_call"),
               getter<policy_max_money>("max_money_micro_usd_per_call")};
  // No comparison slot is listed, unlike Termination and PolicyDecision, so this spec gives
  // policies no equality by value.
  s.slots = {{Py_tp_new, slot(&new_trampoline<policy_new>)}, {Py_tp_repr, slot(&unary_trampoline<policy_repr>)}};
  return s;
}

ClassSpec ClassTraits<strategy::PolicyDecision>::spec() {
  ClassSpec s;
  s.name = "PolicyDecision";
  s.submodule = "strategy";
  s.frozen = false;
  // Both are static and act as the constructors, since the slots below hold no Py_tp_new.
  s.methods = {static_method<decision_allow>("allow", "()"), static_method<decision_deny>("deny", "(reason)")};
  s.getters = {getter<decision_kind>("kind"), getter<decision_reason>("reason")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<decision_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<strategy::PolicyDecision>>)}};
  return s;
}

// The template argument and the string must belong to the same class. handle_repr<Handle> looks
// the name up through the traits of its argument, so a mismatched pair would register one name and
// print another.
ClassSpec ClassTraits<MemoryStrategyHandle>::spec() { return handle_spec<MemoryStrategyHandle>("MemoryStrategyHandle"); }
ClassSpec ClassTraits<SkillStrategyHandle>::spec() { return handle_spec<SkillStrategyHandle>("SkillStrategyHandle"); }
ClassSpec ClassTraits<ToolStrategyHandle>::spec() { return handle_spec<ToolStrategyHandle>("ToolStrategyHandle"); }
ClassSpec ClassTraits<RoutingStrategyHandle>::spec() {
  return handle_spec<RoutingStrategyHandle>("RoutingStrategyHandle");
}
ClassSpec ClassTraits<PolicyStrategyHandle>::spec() { return handle_spec<PolicyStrategyHandle>("PolicyStrategyHandle"); }

// Registers the value classes, then the handles, then the functions that return those handles, and
// attaches the finished module last.
void build_strategy(Module& parent) {
  Module m = Module::create("strategy");
  m.add_class<harness::Verdict>();
  m.add_class<strategy::RoutingTarget>();
  m.add_class<strategy::SkillRef>();
  m.add_class<strategy::ToolRef>();
  m.add_class<strategy::Policy>();
  m.add_class<strategy::PolicyDecision>();
  m.add_class<MemoryStrategyHandle>();
  m.add_class<SkillStrategyHandle>();
  m.add_class<ToolStrategyHandle>();
  m.add_class<RoutingStrategyHandle>();
  m.add_class<PolicyStrategyHandle>();
  // Each registration pairs a handle class with its guest adapter and its categories. The name
  // constant is used twice, as the template argument for argument errors and as the registered
  // name, so the two cannot drift apart.
  m.add_function(function<from_factory<MemoryStrategyHandle, guest::FactoryMemoryStrategy, kMemoryName, kStrategyMemory,
                                       kMemory>>(kMemoryName, "(key)"));
  m.add_function(function<from_factory<SkillStrategyHandle, guest::FactorySkillStrategy, kSkillName, kStrategySkill,
                                       kSkill>>(kSkillName, "(key)"));
  m.add_function(function<from_factory<ToolStrategyHandle, guest::FactoryToolStrategy, kToolName, kStrategyTool, kTool>>(
      kToolName, "(key)"));
  // Routing and policy pass kNone in the place where the three registrations above pass a second
  // category.
  m.add_function(function<from_factory<RoutingStrategyHandle, guest::FactoryRoutingStrategy, kRoutingName,
                                       kStrategyRouting, kNone>>(kRoutingName, "(key)"));
  m.add_function(function<from_factory<PolicyStrategyHandle, guest::FactoryPolicyStrategy, kPolicyName, kStrategyPolicy,
                                       kNone>>(kPolicyName, "(key)"));
  parent.attach(m);
}

}  // namespace kelvo::py
