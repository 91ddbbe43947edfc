#pragma once
// Python objects serving as the prompting components: task, behaviour and instruction
// strategies and repair models (a semantic example selector's Python embedder is the embed
// bindings' FactoryEmbedder, py/guest/factory_embed.hpp). Each call
// resolves the instance anew (the target when it has the method, else the result of calling
// it, else the target), calls the method with positional arguments and awaits a returned
// coroutine. Failures are Internal errors that name the component and the step:
// "{call}: {exception}", "await: {exception}", "{result}: {conversion error}".
#include <memory>
#include <string>

#include "strategy/interfaces.hpp"
#include "instruction/strategies.hpp"
#include "parser/repair.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

// resolve(ctx, {"remaining": n}) -> str, for task and behaviour strategies.
Task<Result<std::string>> resolve_guest_text(const GuestTarget& target, const char* component,
                                             const AgentContext& context, const TokenBudget& budget);

template <class Strategy>
class PyTextStrategy final : public Strategy {
 public:
  // `component` names the failing step: "{component} resolve: ...", "... resolve result: ...".
  PyTextStrategy(GuestTarget target, const char* component) : target_(std::move(target)), component_(component) {}
  Task<Result<std::string>> resolve(const AgentContext& context, TokenBudget& budget) const override {
    auto call = resolve_guest_text(target_, component_, context, budget);
    co_return co_await std::move(call);
  }

 private:
  GuestTarget target_;
  const char* component_;
};

using PyTaskStrategy = PyTextStrategy<instruction::TaskStrategy>;
using PyBehaviorStrategy = PyTextStrategy<instruction::BehaviorStrategy>;

// render(ctx, {"remaining": n}) -> RenderedInstructions, or a dict with "system_prompt"
// (str) and optionally "estimated_tokens" (0..2**32-1).
class PyInstructionStrategy final : public strategy::InstructionStrategy {
 public:
  explicit PyInstructionStrategy(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<strategy::RenderedInstructions>> resolve(const AgentContext& context, TokenBudget& budget) override;

 private:
  GuestTarget target_;
};

// repair(original, hint) -> str. A class registered as target makes a new instance per call.
class GuestRepairModel final : public parser::RepairModel {
 public:
  explicit GuestRepairModel(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<std::string>> repair(std::string original, std::string hint) const override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
