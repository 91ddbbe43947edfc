#pragma once
// Class traits of the `core` submodule, for other submodules that hand these classes out
// (TurnResult.usage, MemoryItem.kind, AgentBudgets fields, …).
#include "core/budget.hpp"
#include "core/ids.hpp"
#include "core/memory_item.hpp"
#include "core/usage.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

template <class Tag>
struct ClassTraits<Id<Tag>> {
  static ClassSpec spec();
};

#define KELVO_DECLARE_CLASS(T) \
  template <>                  \
  struct ClassTraits<T> {      \
    static ClassSpec spec();   \
  };

KELVO_DECLARE_CLASS(TokenBudget)
KELVO_DECLARE_CLASS(TimeBudget)
KELVO_DECLARE_CLASS(MoneyBudget)
KELVO_DECLARE_CLASS(IterationBudget)
KELVO_DECLARE_CLASS(MemoryKind)
KELVO_DECLARE_CLASS(MemoryNamespace)
KELVO_DECLARE_CLASS(MemoryItem)
KELVO_DECLARE_CLASS(MemoryChunk)
KELVO_DECLARE_CLASS(TokenUsage)
KELVO_DECLARE_CLASS(FinishReason)

// The id classes' specs are instantiated in core.cpp.
extern template struct ClassTraits<AgentId>;
extern template struct ClassTraits<TeamId>;
extern template struct ClassTraits<DepartmentId>;
extern template struct ClassTraits<OrgId>;
extern template struct ClassTraits<WorkflowId>;
extern template struct ClassTraits<HarnessId>;
extern template struct ClassTraits<ToolId>;
extern template struct ClassTraits<ToolSetId>;
extern template struct ClassTraits<SkillId>;
extern template struct ClassTraits<PersonaId>;
extern template struct ClassTraits<RunId>;

}  // namespace kelvo::py
