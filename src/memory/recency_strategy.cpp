/*
 * Turns the items a store lists for one agent into chunks, charging the caller's budget a flat
 * price per item, and hands new items straight to the same store. What the store lists is checked
 * again by readable before it counts or costs anything.
 */
#include "memory/recency_strategy.hpp"

#include <variant>

namespace kelvo::memory {

bool RecencyMemoryStrategy::readable(const MemoryItem& item, const AgentContext& context) {
  const MemoryNamespace::Scope& scope = item.namespace_.scope();
  if (const auto* agent = std::get_if<AgentId>(&scope)) return *agent == context.agent_id;
  if (const auto* team = std::get_if<TeamId>(&scope)) return !context.team_id || *team == *context.team_id;
  // std::get throws on any other alternative, so a new scope kind needs its own branch above.
  const auto& org = std::get<OrgId>(scope);
  return !context.org_id || org == *context.org_id;
}

Task<Result<std::vector<MemoryChunk>>> RecencyMemoryStrategy::retrieve(const AgentContext& context,
                                                                       TokenBudget& budget) {
  Task<Result<std::vector<MemoryItem>>> list = store_->list(MemoryNamespace::agent(context.agent_id), limit_);
  Result<std::vector<MemoryItem>> listed = co_await std::move(list);
  if (!listed) co_return listed.error();
  std::vector<MemoryChunk> chunks;
  std::uint64_t used = 0;
  for (const MemoryItem& item : *listed) {
    if (used == limit_) break;
    // Skipped before counting, so unreadable items use up neither the limit nor the budget.
    if (!readable(item, context)) continue;
    ++used;
    // With 100 tokens per item and 250 remaining, two items are taken and 50 tokens stay.
    if (budget.remaining < tokens_per_item_) break;
    budget.remaining -= tokens_per_item_;
    chunks.push_back(MemoryChunk{item.id, json::dump(item.payload), 1.0f, tokens_per_item_});
  }
  co_return chunks;
}

Task<Result<void>> RecencyMemoryStrategy::store(MemoryItem item) {
  // Named first: g++ 12 destroys an aggregate temporary inside a co_await twice.
  Task<Result<void>> put = store_->put(std::move(item));
  co_return co_await std::move(put);
}

}  // namespace kelvo::memory
