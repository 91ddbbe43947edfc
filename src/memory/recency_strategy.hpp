#pragma once
// The recency memory strategy: the newest items of the agent's own namespace, one chunk per
// item while the budget lasts; storing puts the item into the store unchanged.
//
// retrieve lists at most `limit` items of Agent(context.agent_id) and walks them in the
// order the store gave: while the budget holds at least `tokens_per_item` it takes that
// many tokens and emits a chunk (source_id the item's id, text its payload as compact JSON,
// score 1.0, estimated_tokens tokens_per_item); running short is not an error.
//
// A store backed by outside code may answer more than `limit` items or items of other
// namespaces. Only the first `limit` items that the context may read are used: items of
// the agent's own namespace, and shared team or organisation items when the context names
// no team or organisation or names that one (a cascading organisation store supplies
// those). Another agent's items are never recalled.
#include <cstdint>
#include <memory>

#include "strategy/interfaces.hpp"
#include "memory/store.hpp"

namespace kelvo::memory {

class RecencyMemoryStrategy final : public strategy::MemoryStrategy {
 public:
  RecencyMemoryStrategy(MemoryStorePtr store, std::uint64_t limit, std::uint32_t tokens_per_item)
      : store_(std::move(store)), limit_(limit), tokens_per_item_(tokens_per_item) {}

  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) override;
  Task<Result<void>> store(MemoryItem item) override;

  // Whether an item listed for the context's agent may be recalled in that context.
  static bool readable(const MemoryItem& item, const AgentContext& context);

 private:
  MemoryStorePtr store_;
  std::uint64_t limit_;
  std::uint32_t tokens_per_item_;
};

}  // namespace kelvo::memory
