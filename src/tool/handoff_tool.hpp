#pragma once
// The tool through which an agent hands control to another agent.
#include <string>
#include <string_view>

#include "tool/tool.hpp"

namespace kelvo::tool {

class HandoffTool final : public Tool {
 public:
  explicit HandoffTool(std::string target);

  // The descriptor of the handoff tool for `target`: id "handoff_{target}", name
  // "handoff_to_{target}", description "Hand off control to the {target} agent." and a schema
  // offering "target" (a string) and "payload" (any value), neither required.
  static ToolDescriptor descriptor(std::string_view target);

  const ToolDescriptor& descriptor() const override { return descriptor_; }
  const std::string& default_target() const noexcept { return default_target_; }

  // Yields the JSON form of Command(Handoff{target, payload}): the target is the arguments'
  // "target" when that is a string, else the default target; the payload is the arguments'
  // "payload" when present, else null.
  Task<Result<json::Value>> invoke(json::Value args, ToolContext ctx) override;

 private:
  std::string default_target_;
  ToolDescriptor descriptor_;
};

}  // namespace kelvo::tool
