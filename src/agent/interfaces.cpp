#include "agent/interfaces.hpp"

namespace kelvo::agent {

// Out of line so that each interface's vtable has one home.
InstructionStrategy::~InstructionStrategy() = default;
MemoryStrategy::~MemoryStrategy() = default;
SkillStrategy::~SkillStrategy() = default;
ToolStrategy::~ToolStrategy() = default;
InferenceClient::~InferenceClient() = default;

}  // namespace kelvo::agent
