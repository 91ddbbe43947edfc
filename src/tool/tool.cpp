/*
 * Bridges tools to the callable interface and supplies the tool that only describes itself. A
 * ToolCallable shares ownership of its tool and forwards each call to the tool's invoke, while a
 * DescriptorOnlyTool answers with an error.
 */
#include "tool/tool.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace kelvo::tool {

ToolSchema ToolSchema::empty_object() {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = json::Value::object();
  return ToolSchema{std::move(schema)};
}

Tool::~Tool() = default;

// The label is read through tool_, which is declared first and already holds the pointer moved
// from the parameter. The tool must not be null.
ToolCallable::ToolCallable(ToolPtr tool) : tool_(std::move(tool)), label_(tool_->descriptor().name) {}

Task<Result<json::Value>> ToolCallable::call(json::Value input, callable::CallContext ctx) {
  // The task reads tool_ through this object, so the callable must outlive it.
  co_return co_await tool_->invoke(std::move(input), ToolContext(std::move(ctx)));
}

callable::CallablePtr as_callable(ToolPtr tool) { return std::make_shared<ToolCallable>(std::move(tool)); }

AgentError descriptor_only_error(std::string_view name) {
  return AgentError::tool(fmt::format(
      "tool {} was registered as a descriptor-only strategy entry; attach an executable via "
      "guest.register_tool_factory to invoke it",
      text::debug_quote(name)));
}

Task<Result<json::Value>> DescriptorOnlyTool::invoke(json::Value, ToolContext) {
  co_return descriptor_only_error(descriptor_.name);
}

}  // namespace kelvo::tool
