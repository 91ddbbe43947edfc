#pragma once
// Tools: operations a language model may ask an agent to run, described by a descriptor with
// a JSON schema of their arguments, and reachable as callables.
#include <memory>
#include <string>
#include <string_view>

#include "callable/call_context.hpp"
#include "callable/callable.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/task.hpp"

namespace kelvo::tool {

// A tool's schema: one JSON value, by convention a JSON-schema object. Nothing checks that.
struct ToolSchema {
  json::Value value;

  // {"properties":{},"type":"object"}
  static ToolSchema empty_object();
};

// A plain value, copied deeply when shared.
struct ToolDescriptor {
  std::string id;
  std::string name;
  std::string description;
  json::Value schema = ToolSchema::empty_object().value;

  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// The call context of a tool: the callable's context and the id of the model's tool call
// (empty when the tool is reached as a callable).
struct ToolContext : callable::CallContext {
  std::string tool_call_id;

  ToolContext() = default;
  explicit ToolContext(callable::CallContext ctx, std::string call_id = {})
      : callable::CallContext(std::move(ctx)), tool_call_id(std::move(call_id)) {}
};

class Tool {
 public:
  virtual ~Tool();
  virtual const ToolDescriptor& descriptor() const = 0;
  // The Task refers to the tool; the caller keeps it alive until the task has finished.
  virtual Task<Result<json::Value>> invoke(json::Value args, ToolContext ctx) = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

// A tool seen as a callable: labelled with the descriptor's name; a call invokes the tool
// with the input as arguments and an empty tool-call id, and returns its outcome unchanged.
class ToolCallable final : public callable::Callable {
 public:
  explicit ToolCallable(ToolPtr tool);
  Task<Result<json::Value>> call(json::Value input, callable::CallContext ctx) override;
  const std::string& label() const override { return label_; }
  const ToolPtr& tool() const noexcept { return tool_; }

 private:
  ToolPtr tool_;
  std::string label_;
};

callable::CallablePtr as_callable(ToolPtr tool);

// A tool that can be listed and selected but refuses to run: invoking it fails with the Tool
// error "tool \"{name}\" was registered as a descriptor-only strategy entry; attach an
// executable via guest.register_tool_factory to invoke it".
class DescriptorOnlyTool final : public Tool {
 public:
  explicit DescriptorOnlyTool(ToolDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  const ToolDescriptor& descriptor() const override { return descriptor_; }
  Task<Result<json::Value>> invoke(json::Value args, ToolContext ctx) override;

 private:
  ToolDescriptor descriptor_;
};

// The error a descriptor-only tool named `name` answers with.
AgentError descriptor_only_error(std::string_view name);

}  // namespace kelvo::tool
