// The `agent_sdk` submodule.
#include <fmt/format.h>

#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/guest/tool_adapter.hpp"

namespace kelvo::py {
namespace {

constexpr Param kInvokeToolParams[] = {{"key"}, {"args"}, opt("ctx")};

// Runs one registered guest tool, as an agent turn would, with the default call context.
Ref fn_invoke_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("invoke_tool", kInvokeToolParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  json::Value input = py_to_json(a[1]);
  auto entry = guest::lookup_guest_tool(key);
  if (!entry) raise(PyExc_KeyError, fmt::format("no kelvo tool registered with key {}", key));
  auto adapter = std::make_shared<guest::PyToolAdapter>(std::move(entry->descriptor), std::move(entry->target));
  auto work = [](std::shared_ptr<guest::PyToolAdapter> adapter, json::Value input) -> Task<CompletionPtr> {
    tool::ToolContext ctx(callable::CallContext::defaults(), "agent-sdk");
    Result<json::Value> r = co_await adapter->invoke(std::move(input), std::move(ctx));
    co_return completion([r = std::move(r)]() -> Ref {
      if (!r) raise_error(Exc::AgentError, r.error());
      return json_to_py(*r);
    });
  };
  return spawn_awaitable(work(std::move(adapter), std::move(input)));
}

}  // namespace

void build_agent_sdk(Module& parent) {
  Module m = Module::create("agent_sdk");
  m.add_function(function<fn_invoke_tool>("invoke_tool", "(key, args, ctx=None)"));
  parent.attach(m);
}

}  // namespace kelvo::py
