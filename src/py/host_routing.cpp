// The routing rules and the router of the `host` submodule: the AgentRouter class (row 18,
// registered with the prompt functions) and rows 39–42.
#include "host/routing.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;

// ---------------------------------------------------------------------------------------
// AgentsRoutingRules

const host::AgentsRoutingRules& rules_of(PyObject* self) { return value_of<host::AgentsRoutingRules>(self); }
Ref rules_default(PyObject* self) { return to_py(rules_of(self).default_agent); }
// The pins are copied into a new dict on each read, so adding a key to it from Python pins
// nothing.
Ref rules_channel_pins(PyObject* self) {
  Ref dict = check(PyDict_New());
  for (const auto& [channel, agent] : rules_of(self).channel_pins) {
    // Both temporary strings live until the end of the statement, and PyDict_SetItem takes its own
    // references, so nothing is left to release by hand.
    check_status(PyDict_SetItem(dict.get(), to_py_str(channel).get(), to_py_str(agent).get()));
  }
  return dict;
}
// Each pair key becomes a two-element tuple: a pin of peer "p1" on channel "c1" to agent "bot"
// reads as {("c1", "p1"): "bot"}.
Ref rules_peer_pins(PyObject* self) {
  Ref dict = check(PyDict_New());
  for (const auto& [key, agent] : rules_of(self).peer_pins) {
    Ref channel = to_py_str(key.first);
    Ref peer = to_py_str(key.second);
    // PyTuple_Pack adds its own references and does not steal them, so channel and peer stay owned
    // by their Refs and are released as usual at the end of the pass.
    Ref pair = check(PyTuple_Pack(2, channel.get(), peer.get()));
    check_status(PyDict_SetItem(dict.get(), pair.get(), to_py_str(agent).get()));
  }
  return dict;
}

constexpr Param kTextParam[] = {{"text"}};
Ref parse_agents_md(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("parse_agents_md", kTextParam, args, nargs, kwnames);
  std::string text = a.get<std::string>(0);
  // Parsing yields the rules directly, with no host_value around it, unlike load_agents_md, whose
  // result can also be a failure.
  return new_instance(host::parse_agents_md(text));
}

constexpr Param kPathParam[] = {{"path"}};
Ref load_agents_md(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("load_agents_md", kPathParam, args, nargs, kwnames);
  std::filesystem::path path = path_arg(a, 0);
  // host_value raises the Python exception for a failed load, so new_instance sees only finished
  // rules.
  return new_instance(host_value(host::load_agents_md(path)));
}

constexpr Param kBuildParams[] = {{"rules"}, opt("default_from_config")};
Ref build_router(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("build_router", kBuildParams, args, nargs, kwnames);
  host::AgentsRoutingRules rules = a.instance<host::AgentsRoutingRules>(0);
  // An omitted argument and None both give an empty optional, in line with
  // default_from_config=None in the signature.
  auto fallback = a.get_opt<std::string>(1);
  return new_instance(host::build_router(rules, std::move(fallback)));
}

// ---------------------------------------------------------------------------------------
// AgentRouter

constexpr Param kDefaultParam[] = {opt("default_agent")};
PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AgentRouter", kDefaultParam, args, kwargs);
  return new_instance_of(type, host::AgentRouter(a.get_opt<std::string>(0)));
}
// The router can change after construction, so its members here reach it through a Borrowed
// temporary, which lasts until the end of the statement, and not through value_of as the frozen
// rules do.
Ref router_default(PyObject* self) { return to_py(Borrowed<host::AgentRouter>(self)->default_agent()); }

constexpr Param kRouteParams[] = {{"channel_id"}, {"peer_id"}};
Ref router_route(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentRouter.route", kRouteParams, args, nargs, kwnames);
  // The arguments are converted before the router is borrowed, so a failed conversion leaves it
  // untouched and no conversion runs during the borrow. The two pin methods keep the same order.
  std::string channel = a.get<std::string>(0);
  std::string peer = a.get<std::string>(1);
  return to_py(Borrowed<host::AgentRouter>(self)->route(channel, peer));
}
constexpr Param kPinChannelParams[] = {{"channel_id"}, {"agent_id"}};
Ref router_pin_channel(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentRouter.pin_channel", kPinChannelParams, args, nargs, kwnames);
  std::string channel = a.get<std::string>(0);
  std::string agent = a.get<std::string>(1);
  Borrowed<host::AgentRouter>(self)->pin_channel(std::move(channel), std::move(agent));
  return Ref::borrow(Py_None);
}
constexpr Param kPinPeerParams[] = {{"channel_id"}, {"peer_id"}, {"agent_id"}};
Ref router_pin_peer(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentRouter.pin_peer", kPinPeerParams, args, nargs, kwnames);
  std::string channel = a.get<std::string>(0);
  std::string peer = a.get<std::string>(1);
  std::string agent = a.get<std::string>(2);
  // Pin maps are shared between copies of a router, so a pin added here also reaches a Gateway
  // already built from this one.
  Borrowed<host::AgentRouter>(self)->pin_peer(std::move(channel), std::move(peer), std::move(agent));
  return Ref::borrow(Py_None);
}

}  // namespace

// No Py_tp_new slot is set: rules objects come from parse_agents_md and load_agents_md.
ClassSpec ClassTraits<host::AgentsRoutingRules>::spec() {
  ClassSpec s;
  s.name = "AgentsRoutingRules";
  s.submodule = "host";
  s.getters = {getter<rules_default>("default_agent"), getter<rules_channel_pins>("channel_pins"),
               getter<rules_peer_pins>("peer_pins")};
  return s;
}

ClassSpec ClassTraits<host::AgentRouter>::spec() {
  ClassSpec s;
  s.name = "AgentRouter";
  s.submodule = "host";
  s.text_signature = "(default_agent=None)";
  // pin_channel and pin_peer change the router in place, so this class cannot be declared frozen.
  s.frozen = false;
  s.methods = {method<router_pin_channel>("pin_channel", "($self, channel_id, agent_id)"),
               method<router_pin_peer>("pin_peer", "($self, channel_id, peer_id, agent_id)"),
               method<router_route>("route", "($self, channel_id, peer_id)")};
  s.getters = {getter<router_default>("default_agent")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<router_new>)}};
  return s;
}

// AgentRouter, which build_router returns, is not added here, because add_prompt_blocks_and_router
// already registers it; adding it in both places would register the class twice.
void add_agents_md_routing(Module& m) {
  m.add_class<host::AgentsRoutingRules>();
  m.add_function(function<parse_agents_md>("parse_agents_md", "(text)"));
  m.add_function(function<load_agents_md>("load_agents_md", "(path)"));
  m.add_function(function<build_router>("build_router", "(rules, default_from_config=None)"));
}

}  // namespace kelvo::py
