#pragma once
// Several memory strategies acting as one.
#include <memory>
#include <vector>

#include "strategy/interfaces.hpp"

namespace kelvo::strategy {

// Asks its strategies strictly one after another, in list order, on the awaiting task.
//   retrieve: every strategy gets the same context and the same budget object, so each sees
//     what the earlier ones left; the chunks are concatenated in order. The first failure
//     ends the call with that error: later strategies are not asked, the chunks gathered so
//     far are dropped, and what earlier strategies debited stays debited.
//   store: each strategy stores its own copy of the item; the first failure ends the call
//     with that error, after the strategies before it have stored.
// With no strategies, retrieve yields nothing (the budget untouched) and store succeeds.
class ChainedMemoryStrategy final : public MemoryStrategy {
 public:
  explicit ChainedMemoryStrategy(std::vector<std::shared_ptr<MemoryStrategy>> strategies)
      : strategies_(std::move(strategies)) {}

  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) override;
  Task<Result<void>> store(MemoryItem item) override;

  const std::vector<std::shared_ptr<MemoryStrategy>>& strategies() const noexcept { return strategies_; }

 private:
  std::vector<std::shared_ptr<MemoryStrategy>> strategies_;
};

}  // namespace kelvo::strategy
