#pragma once
// A Python object registered as a tool, invoked by the agent turn like any native tool.
#include "py/guest/registry.hpp"
#include "tool/tool.hpp"
#include "tool/tool_set.hpp"

namespace kelvo::py::guest {

class PyToolAdapter final : public tool::Tool {
 public:
  PyToolAdapter(tool::ToolDescriptor descriptor, GuestTarget target)
      : descriptor_(std::move(descriptor)), target_(std::move(target)) {}
  const tool::ToolDescriptor& descriptor() const override { return descriptor_; }
  // Calls `invoke(args, ctx_dict)`; failures are Tool errors "guest tool…: {error}".
  Task<Result<json::Value>> invoke(json::Value args, tool::ToolContext ctx) override;

 private:
  tool::ToolDescriptor descriptor_;
  GuestTarget target_;
};

// The tool set of the guest tools registered with descriptors under `keys` (all of them,
// in the map's order, when absent). Requires the GIL: ValueError for a bad version,
// KeyError "no guest tool registered with key {}".
tool::ToolSetPtr build_toolset_from_factories(const std::string& id, const std::string& version,
                                              const std::optional<std::vector<std::string>>& keys);

}  // namespace kelvo::py::guest
