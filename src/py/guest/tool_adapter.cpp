/*
 * Lets the agent turn call Python objects as tools, and gathers registered ones into a versioned
 * tool set. A call passes the JSON arguments and a dict made from the context to the guest's
 * invoke method, then gives back its JSON value or a Tool error worded by the step that failed.
 */
#include "py/guest/tool_adapter.hpp"

#include <fmt/format.h>

#include "py/frame/keys.hpp"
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
  auto set = [&](const char* k, Ref v) { set_item(d.get(), k, v.get()); };
  set("tool_call_id", to_py_str(ctx.tool_call_id));
  // The key is left out, not set to None, when there is no agent.
  if (ctx.agent_id) set("agent_id", to_py_str(*ctx.agent_id));
  set("trace", to_py(ctx.trace));
  set("tokens_remaining", to_py(ctx.tokens.remaining));
  set("time_ms_remaining", to_py(ctx.time.remaining_ms));
  set("iterations_remaining", to_py(ctx.iterations.remaining));
  return d;
}

// The text before a failure, by the step of the call that failed.
const char* step_prefix(GuestStep step) {
  // A failure with text "boom" at GuestStep::Await becomes "guest tool await: boom".
  switch (step) {
    case GuestStep::Call: return "guest tool";
    case GuestStep::Inspect: return "guest tool coroutine";
    case GuestStep::Await: return "guest tool await";
    case GuestStep::Result: return "guest tool result";
  }
  return "guest tool";
}

}  // namespace

Task<Result<json::Value>> PyToolAdapter::invoke(json::Value args, tool::ToolContext ctx) {
  auto make_args = [&args, &ctx] { return std::vector<Ref>{json_to_py(args), context_dict(ctx)}; };
  GuestResult r = co_await invoke_guest(target_, "invoke", make_args, Resolve::ToolInstance);
  if (!r) {
    const GuestError& e = r.error();
    // A coroutine's exception reads as its own text here, not wrapped.
    co_return e.to_error(ErrorKind::Tool, fmt::format("{}: {}", step_prefix(e.step), e.text));
  }
  co_return std::move(*r);
}

tool::ToolSetPtr build_toolset_from_factories(const std::string& id, const std::string& version,
                                              const std::optional<std::vector<std::string>>& keys) {
  // Parsed before any key is looked up, so a bad version raises ValueError even if a key is
  // unknown too.
  auto parsed = semver::parse(version);
  if (!parsed) raise(PyExc_ValueError, parsed.error().message);
  auto set = std::make_shared<tool::ToolSet>();
  set->id = ToolSetId(id);
  set->version = std::move(*parsed);
  // A present but empty list is not the same as an absent one: it gives a set with no tools.
  std::vector<std::string> wanted = keys ? *keys : guest_tool_keys();
  for (const std::string& key : wanted) {
    auto entry = lookup_guest_tool(key);
    // One unknown key abandons the whole set; no partial set is returned.
    if (!entry) raise(PyExc_KeyError, fmt::format("no guest tool registered with key {}", key));
    // Tools keep the order of the keys, and a key listed twice is added twice.
    set->tools.push_back(std::make_shared<PyToolAdapter>(entry->descriptor, entry->target));
  }
  return set;
}

}  // namespace kelvo::py::guest
