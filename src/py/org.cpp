// The `org` submodule: builders that freeze teams, departments and organisations into
// dispatching callables, the three routers, the active-agent slot, the swarm loop and the
// namespaced organisation memory.
#include <fmt/format.h>

#include "memory/store.hpp"
#include "org/namespaced_memory.hpp"
#include "org/routing.hpp"
#include "org/swarm.hpp"
#include "org/unit.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/core_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/memory_classes.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py {

// Gathers one unit's settings while Python configures it. `unit_new` fills in kind, id and label,
// the setter methods below change the same `unit` in place, and `unit_build` hands it to
// `org::build_unit`. The kind is a template parameter, so Team, Department and Org become three
// distinct Python classes over one set of functions.
template <org::UnitKind K>
struct UnitBuilder {
  org::OrgUnit unit;
};
using TeamBuilder = UnitBuilder<org::UnitKind::Team>;
using DepartmentBuilder = UnitBuilder<org::UnitKind::Department>;
using OrgBuilder = UnitBuilder<org::UnitKind::Org>;

// Shares ownership of a router with the units it is given to. `unit_routing` copies the pointer,
// so one handle passed to two builders makes both units dispatch through the same router object,
// including whatever counts or position it keeps.
struct RouterHandle {
  org::RouterPtr router;
};
// The slot sits behind a shared pointer, so `active_set` changes the text inside the slot and
// leaves the handle itself as it was.
struct ActiveAgentHandle {
  std::shared_ptr<org::ActiveAgent> slot;
};

// Declares `spec()` for every unit kind at once. Each of the three builders then supplies its own
// explicit specialization of `spec()` further down, so a new kind needs one there too or it will
// not link.
template <org::UnitKind K>
struct ClassTraits<UnitBuilder<K>> {
  static ClassSpec spec();
};
// These declare the traits of the two non-template handles, which is why their `spec()`
// definitions below carry no `template <>` line.
KELVO_DECLARE_CLASS(RouterHandle)
KELVO_DECLARE_CLASS(ActiveAgentHandle)

namespace {

using Args_ = PyObject* const*;

// Gives the name used in argument errors and in the repr. Org is the fall-through case, so a kind
// added to the enum would also be called "Org" until it gets a line of its own.
template <org::UnitKind K>
constexpr const char* unit_name() {
  if constexpr (K == org::UnitKind::Team) return "Team";
  if constexpr (K == org::UnitKind::Department) return "Department";
  return "Org";
}

// Only `id` is required; `label` is wrapped in `opt` and falls back to the id in `unit_new`.
constexpr Param kUnitParams[] = {{"id"}, opt("label")};
// Constructor shared by the three builders. The instance is made from `type`, the type Python
// passed in, and the filled builder is moved into it.
template <org::UnitKind K>
PyObject* unit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a(unit_name<K>(), kUnitParams, args, kwargs);
  UnitBuilder<K> b;
  b.unit.kind = K;
  b.unit.id = a.get<std::string>(0);
  // The id has to be stored before this line, because it is the fallback label: `Team("ops")` gets
  // the label "ops", while `Team("ops", "Operations")` keeps both texts.
  b.unit.label = a.get_or<std::string>(1, b.unit.id);
  return new_instance_of(type, std::move(b));
}

// The four tables differ only in the name of the second parameter. They are template arguments of
// `unit_add`, so the name a caller may use as a keyword, such as `agent=` or `team=`, is fixed for
// each Python method while the body stays the same.
constexpr Param kChildParams[] = {{"label"}, {"agent"}};
constexpr Param kTeamChildParams[] = {{"label"}, {"team"}};
constexpr Param kDeptChildParams[] = {{"label"}, {"dept"}};
constexpr Param kAnyChildParams[] = {{"label"}, {"child"}};

// Appends one child. The child must be a `CallableHandle`, so a nested builder is added as the
// result of its `build()`, not as the builder itself. Labels are not compared here: adding "a"
// twice leaves two children with that label, in call order.
template <org::UnitKind K, const Param (&P)[2]>
Ref unit_add(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(unit_name<K>(), P, args, nargs, kwnames);
  std::string label = a.get<std::string>(0);
  callable::CallablePtr child = a.instance<CallableHandle>(1).callable;
  // The mutable borrow starts only after both arguments have been converted, so a bad argument
  // raises with the builder unchanged and not borrowed. It is a temporary and ends with this
  // statement.
  BorrowedMut<UnitBuilder<K>>(self)->unit.children.push_back(org::Child{std::move(label), std::move(child)});
  return Ref::borrow(Py_None);
}

constexpr Param kHandleParam[] = {{"handle"}};
// Replaces the unit's router, so the last call before `build()` decides.
template <org::UnitKind K>
Ref unit_routing(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(unit_name<K>(), kHandleParam, args, nargs, kwnames);
  // Copies the pointer out of the handle, which stays usable for other units.
  org::RouterPtr router = a.instance<RouterHandle>(0).router;
  BorrowedMut<UnitBuilder<K>>(self)->unit.router = std::move(router);
  return Ref::borrow(Py_None);
}

constexpr Param kPolicyParam[] = {{"policy"}};
// Stores a copy of the given policy, replacing any earlier one. On an Org this is the unit's own
// policy; `org_parent_policy` sets the one it is resolved against.
template <org::UnitKind K>
Ref unit_policy(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(unit_name<K>(), kPolicyParam, args, nargs, kwnames);
  strategy::Policy policy = a.instance<strategy::Policy>(0);
  BorrowedMut<UnitBuilder<K>>(self)->unit.policy = std::move(policy);
  return Ref::borrow(Py_None);
}
// Written for `OrgBuilder` alone, since only the Org class exposes a parent policy, although the
// field belongs to the `OrgUnit` that all three builders hold.
Ref org_parent_policy(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Org", kPolicyParam, args, nargs, kwnames);
  strategy::Policy policy = a.instance<strategy::Policy>(0);
  BorrowedMut<OrgBuilder>(self)->unit.parent_policy = std::move(policy);
  return Ref::borrow(Py_None);
}
// Works out the policy from what the builder holds at the time of the call and returns it as a new
// Python object. Nothing is written back, so a later `policy()` or `parent_policy()` call shows up
// only in the next call of this method.
Ref org_resolved_policy(PyObject* self, Args_, Py_ssize_t, PyObject*) {
  strategy::Policy resolved = Borrowed<OrgBuilder>(self)->unit.resolved_policy();
  return new_instance(std::move(resolved));
}

constexpr Param kIdParam[] = {{"id"}};
// Grants add up, unlike the routing and policy setters, which replace. The id is stored as given,
// without a lookup or a check for repeats.
template <org::UnitKind K>
Ref unit_grant(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(unit_name<K>(), kIdParam, args, nargs, kwnames);
  std::string id = a.get<std::string>(0);
  BorrowedMut<UnitBuilder<K>>(self)->unit.granted_toolsets.push_back(std::move(id));
  return Ref::borrow(Py_None);
}

// Backs a getter with no matching setter, so from Python the id stays as the constructor set it.
template <org::UnitKind K>
Ref unit_id(PyObject* self) {
  return to_py_str(Borrowed<UnitBuilder<K>>(self)->unit.id);
}

// Builds from a borrow and does not move the unit out, so the builder keeps its children and
// settings. It can be changed and built again to get another callable.
template <org::UnitKind K>
Ref unit_build(PyObject* self, Args_, Py_ssize_t, PyObject*) {
  callable::CallablePtr built = org::build_unit(Borrowed<UnitBuilder<K>>(self)->unit);
  return new_instance(CallableHandle{std::move(built)});
}

// Shows the number of children rather than their labels. A new `Team("ops")` prints as
// `Team(id=ops, children=0, label=ops)`.
template <org::UnitKind K>
Ref unit_repr(PyObject* self) {
  Borrowed<UnitBuilder<K>> b(self);
  return to_py_str(fmt::format("{}(id={}, children={}, label={})", unit_name<K>(), b->unit.id,
                               b->unit.children.size(), b->unit.label));
}

// The two setters that all three classes list between their own methods. `documented` is true for
// Team alone; Department and Org pass false and get empty docstrings for the same functions.
template <org::UnitKind K>
std::vector<PyMethodDef> shared_methods(bool documented) {
  return {method<unit_routing<K>>("routing", "($self, handle)",
                                  documented ? "Set the routing strategy. Defaults to round-robin if omitted." : ""),
          method<unit_policy<K>>("policy", "($self, policy)",
                                 documented ? "Set the team-level policy. Defaults to `Policy::default()`." : "")};
}

// ---- routers and the active slot ------------------------------------------------------

Ref router_handle(org::RouterPtr r) { return new_instance(RouterHandle{std::move(r)}); }

// Takes no arguments. The span has length 0, so `kIdParam` only supplies a valid pointer and no
// `id` parameter is accepted. Each call makes a new router.
Ref round_robin_router(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("round_robin_router", std::span<const Param>(kIdParam, 0), args, nargs, kwnames);
  return router_handle(std::make_shared<org::RoundRobinRouter>());
}

constexpr Param kLoadParams[] = {opt("size"), opt("metric")};
// Both arguments are optional. Leaving out `size` gives 0, which creates the router with no
// counters sized in advance.
Ref load_aware_router(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("load_aware_router", kLoadParams, args, nargs, kwnames);
  // Read as 64 bits so that the room check below sees the full number before it is narrowed to
  // `size_t`. A size of 1000 is checked as 1000 counts of 4 bytes, or 4000 bytes.
  const std::uint64_t size = a.get_or<std::uint64_t>(0, 0);
  (void)a.get_opt<std::string>(1);
  a.require_room(0, size, sizeof(std::uint32_t));  // one request count per child
  return router_handle(org::LoadAwareRouter::for_size(static_cast<std::size_t>(size)));
}

constexpr Param kCapabilityParams[] = {opt("capability_map")};
// Checks the shape of the map and then drops it: the converted keys and values are discarded and
// the router is built without them. A wrong type therefore still raises an error at the call, and
// `None` skips the check.
Ref capability_match_router(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("capability_match_router", kCapabilityParams, args, nargs, kwnames);
  if (!a.none(0)) {
    a.require_dict(0);
    try {
      DictItems items(a[0]);
      for (Py_ssize_t k = 0; k < items.size(); ++k) {
        (void)from_py<std::string>(items.key(k));
        (void)from_py<std::vector<std::string>>(items.value(k));
      }
    } catch (const PyErrorSet&) {
      // The converters only know the key or value they failed on, so the error is tied here to the
      // first parameter, `capability_map`.
      a.prefix_type_error(0);
    }
  }
  return router_handle(std::make_shared<org::CapabilityMatchRouter>());
}

constexpr Param kInitialParam[] = {{"initial"}};
// The initial agent is required, so a slot starts with a name in it. The name is plain text and is
// not looked up in any pool here.
PyObject* active_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ActiveAgent", kInitialParam, args, kwargs);
  return new_instance_of(type, ActiveAgentHandle{std::make_shared<org::ActiveAgent>(a.get<std::string>(0))});
}
Ref active_get(PyObject* self, Args_, Py_ssize_t, PyObject*) {
  return to_py_str(Borrowed<ActiveAgentHandle>(self)->slot->get());
}
constexpr Param kValueParam[] = {{"value"}};
// Converts the value before borrowing the handle, so an argument of the wrong type leaves the
// current agent in place.
Ref active_set(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ActiveAgent.set", kValueParam, args, nargs, kwnames);
  std::string value = a.get<std::string>(0);
  BorrowedMut<ActiveAgentHandle>(self)->slot->set(std::move(value));
  return Ref::borrow(Py_None);
}
Ref active_repr(PyObject* self) {
  return to_py_str(fmt::format("ActiveAgent(current={})", Borrowed<ActiveAgentHandle>(self)->slot->get()));
}

// Ignores the object, so the three kinds of router all print the same text.
Ref router_repr(PyObject*) { return to_py_str("OrgRoutingStrategyHandle"); }

// ---- swarm loop and organisation memory -----------------------------------------------

constexpr Param kSwarmParams[] = {{"initial_agent"}, {"agents"}, opt("max_steps")};
// Turns the list of agents into a pool keyed by label and wraps the native loop in an ordinary
// `CallableHandle`. The result can therefore be used wherever a callable is taken, for example as
// a child of a Team.
Ref swarm_loop(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("swarm_loop", kSwarmParams, args, nargs, kwnames);
  std::string initial = a.get<std::string>(0);
  std::vector<CallableHandle> agents = a.instances<CallableHandle>(1);
  const std::uint32_t max_steps = a.get_or<std::uint32_t>(2, 16);
  auto pool = std::make_shared<org::AgentPool>();
  // A later agent replaces an earlier one with the same label: labels "a", "b", "a" leave two
  // entries, with "a" being the third agent. Reading the label from the pointer being moved works
  // because `std::move` is only a cast; the pointer is emptied by the assignment, after `label()`
  // has returned.
  for (CallableHandle& agent : agents) (*pool)[agent.callable->label()] = std::move(agent.callable);
  // Checked while the loop is being created, so a misspelt first agent raises `ValueError` here
  // and not on the first run. It has to come before `initial` and `pool` are moved into the loop
  // below.
  if (pool->find(initial) == pool->end()) {
    raise(PyExc_ValueError, fmt::format("swarm_loop: initial_agent {} not present in agents pool", initial));
  }
  return new_instance(CallableHandle{org::swarm_loop(std::move(initial), std::move(pool), max_steps)});
}

constexpr Param kNamespacedParams[] = {{"parent"}, {"namespace"}, opt("org_id"), opt("team_id"),
                                       opt("allow_team_write")};
// Wraps a store in a scoped view and returns it as another `MemoryStoreHandle`, so the view can be
// passed wherever a store is taken, including as the `parent` of a further view.
Ref namespaced_memory(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("namespaced_memory", kNamespacedParams, args, nargs, kwnames);
  memory::MemoryStorePtr parent = a.instance<MemoryStoreHandle>(0).store;
  MemoryNamespace ns = a.instance<MemoryNamespace>(1);
  std::string org_id = a.get_or<std::string>(2, "default");
  std::optional<std::string> team_id = a.get_opt<std::string>(3);
  // Writing to team items is off unless the caller asks for it.
  const bool allow_team_write = a.get_or<bool>(4, false);
  // The view uses `ns.id()` as the agent id, which only makes sense for an agent scope. Other
  // scopes are refused with a message that shows the namespace received.
  if (!std::holds_alternative<AgentId>(ns.scope())) {
    raise(PyExc_ValueError, fmt::format("namespaced_memory requires an Agent namespace, got {}", ns.debug()));
  }
  auto view = std::make_shared<org::NamespacedMemory>(std::move(org_id), ns.id(), std::move(parent),
                                                      std::move(team_id), allow_team_write);
  return new_instance(MemoryStoreHandle{std::move(view)});
}

}  // namespace

// Has one way to add a child, `add_agent`, and is the only unit class that documents its setters
// and `build()`.
template <>
ClassSpec ClassTraits<TeamBuilder>::spec() {
  constexpr auto K = org::UnitKind::Team;
  ClassSpec s;
  s.name = "Team";
  s.submodule = "org";
  s.frozen = false;
  s.text_signature = "(id, label=None)";
  s.doc =
      "Builder for a `Team` (mid-level org unit). Configure via\n`.add_agent(label, callable)`, `.routing(handle)`,\n"
      "`.policy(policy)`, `.grant_toolset(id)`, then `.build()` to obtain\na dispatch-ready `Callable`.";
  // The class's own methods are assigned first; everything after this is appended, so an
  // assignment further down would drop them.
  s.methods = {method<unit_add<K, kChildParams>>("add_agent", "($self, label, agent)",
                                                "Add a child agent (or any `Callable`) under `label`.")};
  for (PyMethodDef& m : shared_methods<K>(true)) s.methods.push_back(m);
  s.methods.push_back(method<unit_grant<K>>("grant_toolset", "($self, id)"));
  s.methods.push_back(method<unit_build<K>>("build", "($self)", "Freeze the builder into a `Callable` dispatch handle."));
  s.getters = {getter<unit_id<K>>("id")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<unit_new<K>>)}, {Py_tp_repr, slot(&unary_trampoline<unit_repr<K>>)}};
  return s;
}

// `add_team` and `add_child` are the same function with different parameter tables: the first
// takes its child as `team=`, the second as `child=`.
template <>
ClassSpec ClassTraits<DepartmentBuilder>::spec() {
  constexpr auto K = org::UnitKind::Department;
  ClassSpec s;
  s.name = "Department";
  s.submodule = "org";
  s.frozen = false;
  s.text_signature = "(id, label=None)";
  s.doc = "Builder for a `Department`. Same shape as `Team` but holds teams\n(or any `Callable`s) as children.";
  s.methods = {method<unit_add<K, kTeamChildParams>>("add_team", "($self, label, team)",
                                                    "Add a child team (or any `Callable`) under `label`."),
               method<unit_add<K, kAnyChildParams>>("add_child", "($self, label, child)",
                                                   "Alias for `add_team` \u2014 accepts any `Callable`.")};
  for (PyMethodDef& m : shared_methods<K>(false)) s.methods.push_back(m);
  s.methods.push_back(method<unit_grant<K>>("grant_toolset", "($self, id)"));
  s.methods.push_back(method<unit_build<K>>("build", "($self)"));
  s.getters = {getter<unit_id<K>>("id")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<unit_new<K>>)}, {Py_tp_repr, slot(&unary_trampoline<unit_repr<K>>)}};
  return s;
}

// Adds `parent_policy` and `resolved_policy` to the methods the other two units have. As in
// Department, the two methods that add a child differ only in their keyword names.
template <>
ClassSpec ClassTraits<OrgBuilder>::spec() {
  constexpr auto K = org::UnitKind::Org;
  ClassSpec s;
  s.name = "Org";
  s.submodule = "org";
  s.frozen = false;
  s.text_signature = "(id, label=None)";
  s.doc = "Builder for an `Org` (top-level unit). Adds an optional\n`parent_policy` for policy narrowing.";
  s.methods = {method<unit_add<K, kDeptChildParams>>("add_department", "($self, label, dept)"),
               method<unit_add<K, kAnyChildParams>>("add_child", "($self, label, child)")};
  for (PyMethodDef& m : shared_methods<K>(false)) s.methods.push_back(m);
  s.methods.push_back(method<org_parent_policy>("parent_policy", "($self, policy)"));
  s.methods.push_back(method<unit_grant<K>>("grant_toolset", "($self, id)"));
  s.methods.push_back(method<org_resolved_policy>(
      "resolved_policy", "($self)",
      "Returns the policy resolved against the parent policy (if any).\nMirrors `Org::resolved_policy()`."));
  s.methods.push_back(method<unit_build<K>>("build", "($self)"));
  s.getters = {getter<unit_id<K>>("id")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<unit_new<K>>)}, {Py_tp_repr, slot(&unary_trampoline<unit_repr<K>>)}};
  return s;
}

// Lists no constructor slot: handles are made by the router functions registered in `build_org`.
ClassSpec ClassTraits<RouterHandle>::spec() {
  ClassSpec s;
  s.name = "OrgRoutingStrategyHandle";
  s.submodule = "org";
  s.frozen = false;
  s.doc =
      "Handle for an organisation routing strategy. Unlike the strategy submodule's routing\n"
      "strategy, which decides over an `AgentContext`, it picks one of an organisation unit's\n"
      "children for each request.";
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<router_repr>)}};
  return s;
}

ClassSpec ClassTraits<ActiveAgentHandle>::spec() {
  ClassSpec s;
  s.name = "ActiveAgent";
  s.submodule = "org";
  s.frozen = false;
  s.text_signature = "(initial)";
  s.doc = "Shared mutable slot used by swarm/network patterns to indicate\nwhich agent should run next.";
  s.methods = {method<active_get>("get", "($self)"), method<active_set>("set", "($self, value)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<active_new>)}, {Py_tp_repr, slot(&unary_trampoline<active_repr>)}};
  return s;
}

// Fills the submodule with its classes and functions, then attaches it to the parent as the last
// step. A new class needs both a `spec()` above and an `add_class` line here.
void build_org(Module& parent) {
  Module m = Module::create("org");
  m.add_class<TeamBuilder>();
  m.add_class<DepartmentBuilder>();
  m.add_class<OrgBuilder>();
  m.add_class<RouterHandle>();
  m.add_class<ActiveAgentHandle>();
  m.add_function(function<round_robin_router>("round_robin_router", "()"));
  m.add_function(function<load_aware_router>(
      "load_aware_router", "(size=0, metric=None)",
      "Route to the child that has been sent the fewest requests. `size` is the expected number\n"
      "of children and pre-sizes the counter list, which the router resizes on first use when\n"
      "the number of children differs; `metric` is reserved for later variants and ignored."));
  m.add_function(function<capability_match_router>(
      "capability_match_router", "(capability_map=None)",
      "Route to the child whose label contains the request's `route` field, compared without\n"
      "case. `capability_map` (agent id to capability strings) is accepted for a later version\n"
      "but not consulted: the router works from the children's labels only."));
  m.add_function(function<namespaced_memory>(
      "namespaced_memory", "(parent, namespace, org_id=None, team_id=None, allow_team_write=False)",
      "A memory store that scopes reads and writes by the (organisation, team, agent) triple\n"
      "and refuses the others. `namespace` must be an agent namespace; its id is the agent id.\n"
      "`org_id` defaults to \"default\" and `team_id` to none. Items live in `parent`, so views\n"
      "of one organisation over the same parent share their team and organisation items."));
  m.add_function(function<swarm_loop>(
      "swarm_loop", "(initial_agent, agents, max_steps=16)",
      "A callable that takes the initial input and runs the active agent, feeding each output\n"
      "back in, until an output is an object whose \"done\" is true or `max_steps` steps have\n"
      "run. `initial_agent` is the first agent's label, looked up by `Callable.label`; `agents`\n"
      "is the pool of candidate agents, each identified by its label. An output that hands off\n"
      "(a handoff tool's command) makes the named agent the active one."));
  parent.attach(m);
}

}  // namespace kelvo::py
