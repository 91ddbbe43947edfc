#pragma once
// A strategy that picks the callable a request goes to.
#include <string>

#include "callable/callable.hpp"
#include "core/agent_context.hpp"
#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::strategy {

struct RoutingTarget {
  std::string label;
  callable::CallablePtr handle;
};

class RoutingStrategy {
 public:
  virtual ~RoutingStrategy();
  virtual Task<Result<RoutingTarget>> route(const AgentContext& context) = 0;
};

}  // namespace kelvo::strategy
