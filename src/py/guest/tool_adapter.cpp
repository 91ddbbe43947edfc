#include "py/guest/tool_adapter.hpp"

#include <fmt/format.h>

#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/conv_helpers.hpp"

namespace kelvo::py::guest {
namespace {

Ref context_dict(const tool::ToolContext& ctx) {
  Ref d = check(PyDict_New());
  auto set = [&](const char* k, Ref v) { check_status(PyDict_SetItemString(d.get(), k, v.get())); };
  set("tool_call_id", to_py_str(ctx.tool_call_id));
  if (ctx.agent_id) set("agent_id", to_py_str(*ctx.agent_id));
  set("trace", to_py(ctx.trace));
  set("tokens_remaining", to_py(ctx.tokens.remaining));
  set("time_ms_remaining", to_py(ctx.time.remaining_ms));
  set("iterations_remaining", to_py(ctx.iterations.remaining));
  return d;
}

// The adapter's own instance rule: a non-callable target, or a callable one that has
// `invoke`, is the instance; otherwise calling the target makes it.
Ref tool_instance(PyObject* target) {
  if (!PyCallable_Check(target)) return Ref::borrow(target);
  int has = PyObject_HasAttrString(target, "invoke");
  if (has) return Ref::borrow(target);
  return check(PyObject_CallNoArgs(target));
}

AgentError tool_failure(const char* step, const std::string& text) {
  return AgentError::tool(fmt::format("{}: {}", step, text));
}


}  // namespace

Task<Result<json::Value>> PyToolAdapter::invoke(json::Value args, tool::ToolContext ctx) {
  GuestRef returned;
  std::optional<PendingCoroutine> pending;
  {
    WithGil gil;
    try {
      Ref py_args = json_to_py(args);
      Ref py_ctx = context_dict(ctx);
      Ref instance = tool_instance(target_.get());
      Ref fn = check(PyObject_GetAttrString(instance.get(), "invoke"));
      returned = GuestRef(check(PyObject_CallFunctionObjArgs(fn.get(), py_args.get(), py_ctx.get(), nullptr)));
    } catch (const PyErrorSet&) {
      co_return tool_failure("guest tool", take_pending_description());
    }
    try {
      if (is_coroutine(returned.get())) pending.emplace(PendingCoroutine::schedule(returned.get()));
    } catch (const PyErrorSet&) {
      co_return tool_failure("guest tool coroutine", take_pending_description());
    }
  }
  GuestRef value = returned;
  if (pending) {
    PyOutcome outcome = co_await pending->wait();
    if (!outcome.ok()) {
      WithGil gil;
      co_return tool_failure("guest tool await", describe_exception(outcome.error.get()));
    }
    value = outcome.value;
  }
  WithGil gil;
  try {
    co_return py_to_json(value.get());
  } catch (const PyErrorSet&) {
    co_return tool_failure("guest tool result", take_pending_description());
  }
}

tool::ToolSetPtr build_toolset_from_factories(const std::string& id, const std::string& version,
                                              const std::optional<std::vector<std::string>>& keys) {
  auto parsed = semver::parse(version);
  if (!parsed) raise(PyExc_ValueError, parsed.error().message);
  auto set = std::make_shared<tool::ToolSet>();
  set->id = ToolSetId(id);
  set->version = std::move(*parsed);
  std::vector<std::string> wanted = keys ? *keys : guest_tool_keys();
  for (const std::string& key : wanted) {
    auto entry = lookup_guest_tool(key);
    if (!entry) raise(PyExc_KeyError, fmt::format("no guest tool registered with key {}", key));
    set->tools.push_back(std::make_shared<PyToolAdapter>(entry->descriptor, entry->target));
  }
  return set;
}

}  // namespace kelvo::py::guest
