/*
 * Combines several memory strategies into one, awaiting each in list order so that its budget use
 * and errors are settled before the next begins.
 */
#include "memory/chained_strategy.hpp"

namespace kelvo::memory {

Task<Result<std::vector<MemoryChunk>>> ChainedMemoryStrategy::retrieve(const AgentContext& context,
                                                                       TokenBudget& budget) {
  std::vector<MemoryChunk> out;
  for (const auto& s : strategies_) {
    Result<std::vector<MemoryChunk>> part = co_await s->retrieve(context, budget);
    if (!part) co_return part.error();
    for (MemoryChunk& c : *part) out.push_back(std::move(c));
  }
  co_return out;
}

Task<Result<void>> ChainedMemoryStrategy::store(MemoryItem item) {
  for (const auto& s : strategies_) {
    Task<Result<void>> stored = s->store(item);
    Result<void> r = co_await std::move(stored);
    // Members that already stored the item keep it; nothing is rolled back.
    if (!r) co_return r;
  }
  co_return Result<void>();
}

}  // namespace kelvo::memory
