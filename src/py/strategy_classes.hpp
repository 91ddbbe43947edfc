#pragma once
// Class traits of the `strategy` submodule shared with other submodules: the values
// strategies exchange (tool and skill references, routing targets, loop and policy
// verdicts, policies) and the opaque handles over native strategies that the tool, skill,
// memory, embed and other submodules hand out.
#include <memory>

#include "harness/strategies.hpp"
#include "py/frame/class.hpp"
#include "strategy/interfaces.hpp"
#include "strategy/policy.hpp"
#include "strategy/routing_strategy.hpp"

namespace kelvo::py {

struct ToolStrategyHandle {
  std::shared_ptr<strategy::ToolStrategy> strategy;
};
struct SkillStrategyHandle {
  std::shared_ptr<strategy::SkillStrategy> strategy;
};
struct MemoryStrategyHandle {
  std::shared_ptr<strategy::MemoryStrategy> strategy;
};
struct PolicyStrategyHandle {
  std::shared_ptr<strategy::PolicyStrategy> strategy;
};
struct RoutingStrategyHandle {
  std::shared_ptr<strategy::RoutingStrategy> strategy;
};

#define KELVO_DECLARE_CLASS(T) \
  template <>                  \
  struct ClassTraits<T> {      \
    static ClassSpec spec();   \
  };

// `Termination`: the verdict of a termination strategy (continue, or done with a reason).
KELVO_DECLARE_CLASS(harness::Verdict)
KELVO_DECLARE_CLASS(strategy::RoutingTarget)
KELVO_DECLARE_CLASS(strategy::SkillRef)
KELVO_DECLARE_CLASS(strategy::ToolRef)
KELVO_DECLARE_CLASS(strategy::Policy)
KELVO_DECLARE_CLASS(strategy::PolicyDecision)
KELVO_DECLARE_CLASS(MemoryStrategyHandle)
KELVO_DECLARE_CLASS(SkillStrategyHandle)
KELVO_DECLARE_CLASS(ToolStrategyHandle)
KELVO_DECLARE_CLASS(RoutingStrategyHandle)
KELVO_DECLARE_CLASS(PolicyStrategyHandle)

}  // namespace kelvo::py
