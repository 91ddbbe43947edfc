#pragma once
// Task and behaviour strategies: each resolves one piece of prompt text for a turn. Like the
// other strategies an agent consults, they are shared and may be called concurrently; the
// context and budget passed by reference must outlive the returned Task.
#include <memory>
#include <string>

#include "core/agent_context.hpp"
#include "core/budget.hpp"
#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::instruction {

class TaskStrategy {
 public:
  virtual ~TaskStrategy() = default;
  virtual Task<Result<std::string>> resolve(const AgentContext& context, TokenBudget& budget) const = 0;
};

class BehaviorStrategy {
 public:
  virtual ~BehaviorStrategy() = default;
  virtual Task<Result<std::string>> resolve(const AgentContext& context, TokenBudget& budget) const = 0;
};

// Resolves to its text; the context and budget are left alone.
template <class Strategy>
class StaticText final : public Strategy {
 public:
  explicit StaticText(std::string text) : text_(std::move(text)) {}
  Task<Result<std::string>> resolve(const AgentContext&, TokenBudget&) const override { co_return text_; }

 private:
  std::string text_;
};

using StaticTaskStrategy = StaticText<TaskStrategy>;
using StaticBehaviorStrategy = StaticText<BehaviorStrategy>;

}  // namespace kelvo::instruction
