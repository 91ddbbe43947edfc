#include "strategy/interfaces.hpp"
#include "strategy/routing_strategy.hpp"

namespace kelvo::strategy {

// Out of line so that each interface's vtable has one home.
InstructionStrategy::~InstructionStrategy() = default;
MemoryStrategy::~MemoryStrategy() = default;
SkillStrategy::~SkillStrategy() = default;
ToolStrategy::~ToolStrategy() = default;
RoutingStrategy::~RoutingStrategy() = default;

}  // namespace kelvo::strategy
