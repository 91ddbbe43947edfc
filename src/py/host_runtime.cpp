// The running host in the `host` submodule: HostRuntime, AgentHandle and its two snapshot
// classes (rows 13-16 of the submodule), and the Gateway (row 43).
//
// Every query that waits for the host goes through block_on_host: the interpreter lock is
// released while the host works, so the agent actors never wait for Python, and a call from a
// thread that is itself running runtime work is refused before anything happens.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "host/gateway.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"
#include "py/host_runtime_classes.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;

// The value behind the Python class Gateway. The type is local to this file, so its ClassTraits
// and its registration have to live here too.
struct GatewayValue {
  host::Gateway gateway;
};

}  // namespace

// The anonymous namespace is closed around this specialization because ClassTraits has to be
// specialized in a namespace that encloses the primary template, which a nested anonymous one does
// not.
template <>
struct ClassTraits<GatewayValue> {
  static ClassSpec spec();
};

namespace {

// ---------------------------------------------------------------------------------------
// HostRuntime

std::shared_ptr<host::HostRuntime> host_of(PyObject* self) { return value_of<HostRuntimeHandle>(self).runtime; }

// Turns "no such agent" into None, so a lookup that finds nothing is an ordinary answer in Python
// and not an exception.
Ref handle_or_none(std::optional<host::AgentHandle> handle) {
  if (!handle) return Ref::borrow(Py_None);
  return new_instance(std::move(*handle));
}

// Wraps the plain call to start in a Task, the form block_on_host takes. Starting a host thus gets
// the same lock release, and the same refusal on a runtime thread, as the queries. The parameters
// are taken by value so that they live in the coroutine frame.
Task<std::shared_ptr<host::HostRuntime>> start_on(host::HostConfig config, boost::asio::any_io_executor executor) {
  co_return host::HostRuntime::start(std::move(config), std::move(executor));
}

constexpr Param kConfigParam[] = {{"config"}};
Ref runtime_start(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostRuntime.start", kConfigParam, args, nargs, kwnames);
  // A copy of the config, so the start does not read the Python object while the interpreter lock
  // is released.
  host::HostConfig config = a.instance<host::HostConfig>(0);
  // The agents run on the host worker runtime, which this first blocking call may build.
  auto executor = host_worker_runtime().executor();
  auto started = block_on_host(start_on(std::move(config), std::move(executor)));
  return new_instance(HostRuntimeHandle{std::move(started)});
}

// Shared by the four methods that take just an agent id: spawn_agent, reload, lookup and
// stop_agent.
constexpr Param kAgentIdParam[] = {{"agent_id"}};
// spawn_agent and reload: the agent's handle once the host has started (or reloaded) it.
template <Task<host::Result<host::AgentHandle>> (host::HostRuntime::*Op)(std::string)>
Ref start_agent(const char* name, PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  // name is the full Python name of the method, so argument errors name the method that was called
  // although the body is shared.
  Args a(name, kAgentIdParam, args, nargs, kwnames);
  auto id = a.get<std::string>(0);
  // This shared_ptr keeps the runtime alive for the whole wait, during which other Python threads
  // may run.
  auto host = host_of(self);
  // The task carries a Result, but block_on_host hands back the plain handle; a failed spawn or
  // reload leaves as an exception and no Python handle is made.
  return new_instance(block_on_host(((*host).*Op)(std::move(id))));
}

Ref runtime_spawn_agent(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_agent<&host::HostRuntime::spawn_agent>("HostRuntime.spawn_agent", self, args, nargs, kwnames);
}

Ref runtime_reload(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_agent<&host::HostRuntime::reload>("HostRuntime.reload", self, args, nargs, kwnames);
}

Ref runtime_lookup(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostRuntime.lookup", kAgentIdParam, args, nargs, kwnames);
  auto id = a.get<std::string>(0);
  // Answered directly and not through block_on_host, so the interpreter lock stays held during the
  // call.
  return handle_or_none(host_of(self)->lookup(id));
}

Ref runtime_stop_agent(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("HostRuntime.stop_agent", kAgentIdParam, args, nargs, kwnames);
  auto id = a.get<std::string>(0);
  // Also a direct call with the lock held, unlike shutdown, which waits for the host with the lock
  // released.
  host_of(self)->stop_agent(id);
  return Ref::borrow(Py_None);
}

Ref runtime_shutdown(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  // The empty parameter list still passes the call through Args, so unexpected arguments are
  // refused before the host is touched.
  Args a("HostRuntime.shutdown", {}, args, nargs, kwnames);
  auto host = host_of(self);
  block_on_host(host->shutdown());
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------
// AgentHandle

const host::AgentHandle& agent_handle(PyObject* self) { return value_of<host::AgentHandle>(self); }

Ref handle_agent_id(PyObject* self) { return to_py_str(agent_handle(self).agent_id()); }

Ref handle_identify(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentHandle.identify", {}, args, nargs, kwnames);
  // The task is made from a local copy of the handle that lives until the wait ends, so it does
  // not depend on the Python object while the lock is released. status and preview do the same.
  host::AgentHandle h = agent_handle(self);
  return new_instance(block_on_host(h.identify()));
}

Ref handle_status(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentHandle.status", {}, args, nargs, kwnames);
  host::AgentHandle h = agent_handle(self);
  return new_instance(block_on_host(h.status()));
}

constexpr Param kUserMessageParam[] = {{"user_message"}};
Ref handle_preview(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentHandle.preview", kUserMessageParam, args, nargs, kwnames);
  // The message becomes a std::string while the lock is held; the wait that follows works on C++
  // values only.
  auto message = a.get<std::string>(0);
  host::AgentHandle h = agent_handle(self);
  return to_py_str(block_on_host(h.preview(std::move(message))));
}

Ref handle_stop(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AgentHandle.stop", {}, args, nargs, kwnames);
  // Does not wait through block_on_host, so returning from here is no sign that the agent has
  // finished.
  agent_handle(self).stop();
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------
// Snapshots

template <class Snapshot>
const Snapshot& snapshot(PyObject* self) {
  return value_of<Snapshot>(self);
}

// This getter and the next two serve both snapshot classes, so IdentitySnapshot and StatusSnapshot
// must each keep fields named agent_id, model and persona_identity.
template <class Snapshot>
Ref snap_agent_id(PyObject* self) {
  return to_py_str(snapshot<Snapshot>(self).agent_id);
}
template <class Snapshot>
Ref snap_model(PyObject* self) {
  return to_py_str(snapshot<Snapshot>(self).model);
}
template <class Snapshot>
Ref snap_persona_identity(PyObject* self) {
  return to_py(snapshot<Snapshot>(self).persona_identity);
}
// The field is a template argument because getter<> needs a separate function for each attribute:
// status_count<&host::StatusSnapshot::rules_count> is one that reads rules_count and nothing else.
// Only std::uint64_t fields fit.
template <std::uint64_t host::StatusSnapshot::*Field>
Ref status_count(PyObject* self) {
  return to_py(snapshot<host::StatusSnapshot>(self).*Field);
}

// Returned by value, so each class owns its list and StatusSnapshot can append to its own without
// changing the other's.
template <class Snapshot>
std::vector<PyGetSetDef> identity_getters() {
  return {getter<snap_agent_id<Snapshot>>("agent_id"), getter<snap_model<Snapshot>>("model"),
          getter<snap_persona_identity<Snapshot>>("persona_identity")};
}

// ---------------------------------------------------------------------------------------
// Gateway

PyObject* gateway_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param kParams[] = {{"runtime"}, {"router"}};
  Args a("Gateway", kParams, args, kwargs);
  // The copied handle holds a shared_ptr, so the gateway shares ownership of the runtime and keeps
  // it alive after the Python HostRuntime object is gone.
  HostRuntimeHandle runtime = a.instance<HostRuntimeHandle>(0);
  // A copy of the router shares its pin maps, so pins added later reach the gateway.
  host::AgentRouter router = a.instance<host::AgentRouter>(1);
  // The moves empty only the local copies; the runtime and router objects passed from Python stay
  // usable.
  return new_instance_of(type, GatewayValue{host::Gateway(std::move(runtime.runtime), std::move(router))});
}

const host::Gateway& gateway_of(PyObject* self) { return value_of<GatewayValue>(self).gateway; }

constexpr Param kRouteParams[] = {{"channel_id"}, {"peer_id"}};
Ref gateway_route(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Gateway.route", kRouteParams, args, nargs, kwnames);
  auto channel = a.get<std::string>(0);
  auto peer = a.get<std::string>(1);
  // Called directly with the lock held; only handle, which needs an agent's reply, goes through
  // block_on_host.
  return to_py(gateway_of(self).route(channel, peer));
}

constexpr Param kHandleParams[] = {{"channel_id"}, {"peer_id"}, {"user_message"}};
Ref gateway_handle(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Gateway.handle", kHandleParams, args, nargs, kwnames);
  auto channel = a.get<std::string>(0);
  auto peer = a.get<std::string>(1);
  auto message = a.get<std::string>(2);
  // As with the agent handles, the task is built from a local copy that outlives the wait. The
  // copy still refers to the same runtime and the same pin maps.
  host::Gateway gw = gateway_of(self);
  return to_py_str(block_on_host(gw.handle(std::move(channel), std::move(peer), std::move(message))));
}

}  // namespace

// No Py_tp_new slot is set; the static method start is the way to a HostRuntime, since one has to
// be started on the worker runtime before it can be wrapped.
ClassSpec ClassTraits<HostRuntimeHandle>::spec() {
  ClassSpec s;
  s.name = "HostRuntime";
  s.submodule = "host";
  s.methods = {static_method<runtime_start>("start", "(config)"),
               method<runtime_spawn_agent>("spawn_agent", "($self, agent_id)"),
               method<runtime_lookup>("lookup", "($self, agent_id)"),
               method<runtime_reload>("reload", "($self, agent_id)"),
               method<runtime_stop_agent>("stop_agent", "($self, agent_id)"),
               method<runtime_shutdown>("shutdown", "($self)")};
  return s;
}

// Also without a constructor slot: handles come from spawn_agent, reload and lookup.
ClassSpec ClassTraits<host::AgentHandle>::spec() {
  ClassSpec s;
  s.name = "AgentHandle";
  s.submodule = "host";
  s.methods = {method<handle_identify>("identify", "($self)"), method<handle_status>("status", "($self)"),
               method<handle_preview>("preview", "($self, user_message)"), method<handle_stop>("stop", "($self)")};
  s.getters = {getter<handle_agent_id>("agent_id")};
  return s;
}

ClassSpec ClassTraits<host::IdentitySnapshot>::spec() {
  ClassSpec s;
  s.name = "IdentitySnapshot";
  s.submodule = "host";
  s.getters = identity_getters<host::IdentitySnapshot>();
  return s;
}

ClassSpec ClassTraits<host::StatusSnapshot>::spec() {
  ClassSpec s;
  s.name = "StatusSnapshot";
  s.submodule = "host";
  s.getters = identity_getters<host::StatusSnapshot>();
  // The four counts follow the three shared getters, seven attributes in all. A new count needs a
  // std::uint64_t field in the snapshot and one more line here.
  s.getters.push_back(getter<status_count<&host::StatusSnapshot::rules_count>>("rules_count"));
  s.getters.push_back(getter<status_count<&host::StatusSnapshot::memory_facts_count>>("memory_facts_count"));
  s.getters.push_back(getter<status_count<&host::StatusSnapshot::user_profile_len>>("user_profile_len"));
  s.getters.push_back(getter<status_count<&host::StatusSnapshot::skills_count>>("skills_count"));
  return s;
}

ClassSpec ClassTraits<GatewayValue>::spec() {
  ClassSpec s;
  s.name = "Gateway";
  s.submodule = "host";
  // Shown to Python only; gateway_new parses by its own kParams, so the two must be kept in step.
  s.text_signature = "(runtime, router)";
  s.methods = {method<gateway_route>("route", "($self, channel_id, peer_id)"),
               method<gateway_handle>("handle", "($self, channel_id, peer_id, user_message)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<gateway_new>)}};
  return s;
}

void add_host_runtime_and_snapshots(Module& m) {
  m.add_class<HostRuntimeHandle>();
  m.add_class<host::AgentHandle>();
  m.add_class<host::IdentitySnapshot>();
  m.add_class<host::StatusSnapshot>();
}

// Kept apart from the classes above because Gateway is row 43 while they are rows 13 to 16, so
// each group can be added at its own place in the submodule.
void add_gateway(Module& m) { m.add_class<GatewayValue>(); }

}  // namespace kelvo::py
