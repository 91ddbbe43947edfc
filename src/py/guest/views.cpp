/*
 * Copies native records into new Python dicts for guest methods, and reads namespaces and
 * embeddings back from JSON. The dicts are snapshots, so what a guest changes in them does not
 * reach the native record. A namespace is written and read with the same two keys, scope and id,
 * and a stored item nests that form.
 */
#include "py/guest/views.hpp"

#include <fmt/format.h>

#include "py/frame/keys.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/json_bridge.hpp"

namespace kelvo::py::guest {
namespace {

// Taking the Ref by value keeps a freshly made object alive until set_item has returned.
void set(PyObject* dict, const char* key, Ref value) { set_item(dict, key, value.get()); }

}  // namespace

Ref budget_to_py(std::uint32_t remaining, std::uint32_t reserved) {
  Ref d = check(PyDict_New());
  set(d.get(), "remaining", to_py(remaining));
  set(d.get(), "reserved", to_py(reserved));
  return d;
}

// The user text and history sit one level down, under "turn"; the ids stay at the top.
Ref agent_context_to_py(const AgentContext& context) {
  Ref d = check(PyDict_New());
  set(d.get(), "agent_id", to_py_str(context.agent_id.value()));
  // Absent ids leave their key out, so a guest must test for the key and not for None.
  if (context.team_id) set(d.get(), "team_id", to_py_str(context.team_id->value()));
  if (context.org_id) set(d.get(), "org_id", to_py_str(context.org_id->value()));
  Ref turn = check(PyDict_New());
  set(turn.get(), "user", to_py_str(context.user));
  Ref history = check(PyList_New(0));
  for (const HistoryMessage& m : context.history) {
    Ref msg = check(PyDict_New());
    set(msg.get(), "role", to_py_str(role_name(m.role)));
    set(msg.get(), "content", to_py_str(m.content));
    // The list takes its own reference, so msg may be released at the end of each pass.
    check_status(PyList_Append(history.get(), msg.get()));
  }
  set(turn.get(), "history", std::move(history));
  set(d.get(), "turn", std::move(turn));
  return d;
}

Ref namespace_to_py(const MemoryNamespace& ns) {
  Ref d = check(PyDict_New());
  set(d.get(), "scope", to_py_str(ns.scope_name()));
  set(d.get(), "id", to_py_str(ns.id()));
  return d;
}

Ref store_item_to_py(const MemoryItem& item) {
  Ref d = check(PyDict_New());
  set(d.get(), "id", to_py_str(item.id));
  set(d.get(), "kind", to_py_str(memory_kind_name(item.kind)));
  set(d.get(), "namespace", namespace_to_py(item.namespace_));
  set(d.get(), "payload", json_to_py(item.payload));
  set(d.get(), "timestamp_ms", to_py(item.timestamp_ms));
  set(d.get(), "tags", to_py(item.tags));
  return d;
}

// Checks run in order: object, scope, id, then the scope's value, so {"scope": "x"} fails for its
// missing id and not for the unknown scope. Other keys are ignored.
MemoryNamespace namespace_from_py(const json::Value& value) {
  if (!value.is_object()) raise(PyExc_ValueError, "memory namespace must be an object");
  auto scope = value.find("scope");
  if (scope == value.end() || !scope->is_string()) raise(PyExc_ValueError, "namespace missing scope");
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) raise(PyExc_ValueError, "namespace missing id");
  const std::string& s = scope->get_ref<const std::string&>();
  std::string text = id->get<std::string>();
  // Scope names match exactly, case included.
  if (s == "agent") return MemoryNamespace(AgentId(std::move(text)));
  if (s == "team") return MemoryNamespace(TeamId(std::move(text)));
  if (s == "org") return MemoryNamespace(OrgId(std::move(text)));
  raise(PyExc_ValueError, fmt::format("unknown namespace scope {}", s));
}

// All or nothing: the first element that is not a number ends the reading, so [1, null] gives
// "expected number, got null". An empty array gives an empty vector.
boost::system::result<std::vector<float>, std::string> json_to_embedding(const json::Value& value) {
  using R = boost::system::result<std::vector<float>, std::string>;
  if (!value.is_array()) return R(boost::system::in_place_error, "expected array, got " + json::dump(value));
  std::vector<float> out;
  out.reserve(value.size());
  for (const json::Value& v : value) {
    if (!v.is_number()) return R(boost::system::in_place_error, "expected number, got " + json::dump(v));
    // Integers are accepted too; each value is narrowed from double to float, so 0.1 comes out as
    // the nearest float.
    out.push_back(static_cast<float>(v.get<double>()));
  }
  return out;
}

}  // namespace kelvo::py::guest
