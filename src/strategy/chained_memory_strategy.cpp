/*
 * Presents a list of memory strategies as a single one, awaiting each before the next starts.
 * Neither operation rolls back what earlier strategies did when a later one fails.
 */
#include "strategy/chained_memory_strategy.hpp"

namespace kelvo::strategy {

Task<Result<std::vector<MemoryChunk>>> ChainedMemoryStrategy::retrieve(const AgentContext& context,
                                                                      TokenBudget& budget) {
  std::vector<MemoryChunk> all;
  for (const auto& strategy : strategies_) {
    Result<std::vector<MemoryChunk>> chunks = co_await strategy->retrieve(context, budget);
    if (!chunks) co_return chunks.error();
    for (MemoryChunk& chunk : *chunks) all.push_back(std::move(chunk));
  }
  co_return all;
}

Task<Result<void>> ChainedMemoryStrategy::store(MemoryItem item) {
  for (const auto& strategy : strategies_) {
    // The copy is what gets moved away, so the item stays intact for the strategies that follow.
    MemoryItem copy = item;
    Result<void> stored = co_await strategy->store(std::move(copy));
    if (!stored) co_return stored.error();
  }
  co_return Result<void>{};
}

}  // namespace kelvo::strategy
