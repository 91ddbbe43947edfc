/*
 * Encodes a request to pass control to another agent; nothing is transferred here. The descriptor
 * is built once at construction from the default target, and invoke wraps the chosen target and
 * payload in a ToolControl inside a ToolReturn and yields its JSON.
 */
#include "tool/handoff_tool.hpp"

#include <fmt/format.h>

#include "tool/tool_return.hpp"

namespace kelvo::tool {

// The descriptor is built from the member because the parameter has already been moved from. This
// relies on default_target_ being declared before descriptor_.
HandoffTool::HandoffTool(std::string target) : default_target_(std::move(target)), descriptor_(descriptor(default_target_)) {}

ToolDescriptor HandoffTool::descriptor(std::string_view target) {
  json::Value properties = json::Value::object();
  properties["target"] = json::Value::object({{"type", "string"}});
  properties["payload"] = json::Value::object();
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return ToolDescriptor{
      fmt::format("handoff_{}", target),
      fmt::format("handoff_to_{}", target),
      fmt::format("Hand off control to the {} agent.", target),
      std::move(schema),
  };
}

Task<Result<json::Value>> HandoffTool::invoke(json::Value args, ToolContext) {
  std::string target = default_target_;
  json::Value payload = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("target"); it != args.end() && it->is_string()) target = it->get<std::string>();
    // args is owned by this call, so the payload can be moved out of it. An explicit null gives
    // the same result as no payload.
    if (auto it = args.find("payload"); it != args.end()) payload = std::move(*it);
  }
  co_return ToolReturn::command(ToolControl::handoff(std::move(target), std::move(payload))).to_json();
}

}  // namespace kelvo::tool
