#pragma once
// The chained memory strategy: several strategies asked one after another as one.
//
// retrieve asks each member in order with the same context and the same budget (so each
// sees what the earlier ones left) and concatenates their chunks; the first failure ends
// the call with that error, drops the chunks gathered and leaves earlier debits in place.
// store gives each member its own copy of the item in order and stops at the first
// failure. With no members, retrieve yields nothing and store succeeds; neither touches
// anything.
#include <memory>
#include <vector>

#include "strategy/interfaces.hpp"

namespace kelvo::memory {

class ChainedMemoryStrategy final : public strategy::MemoryStrategy {
 public:
  explicit ChainedMemoryStrategy(std::vector<std::shared_ptr<strategy::MemoryStrategy>> strategies)
      : strategies_(std::move(strategies)) {}

  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) override;
  Task<Result<void>> store(MemoryItem item) override;

 private:
  std::vector<std::shared_ptr<strategy::MemoryStrategy>> strategies_;
};

}  // namespace kelvo::memory
