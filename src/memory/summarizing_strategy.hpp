#pragma once
// The summarizing memory strategy: another strategy's chunks, collapsed into one bounded
// "summary" chunk when together they would cost more than `max_summary_tokens`.
//
// retrieve asks the inner strategy with the same context and budget (whatever it charged
// stays charged). When the chunks' estimated_tokens (a 32-bit sum that wraps) exceed the
// ceiling, their texts are joined with "\n", cut to max_summary_tokens × 4 characters
// (Unicode scalar values, never split), and returned as the one chunk {source_id "summary",
// score 1.0, estimated_tokens max_summary_tokens}. store passes the item to the inner
// strategy. Errors of the inner strategy pass unchanged.
#include <cstdint>
#include <memory>

#include "strategy/interfaces.hpp"

namespace kelvo::memory {

class SummarizingMemoryStrategy final : public strategy::MemoryStrategy {
 public:
  SummarizingMemoryStrategy(std::shared_ptr<strategy::MemoryStrategy> inner, std::uint32_t max_summary_tokens)
      : inner_(std::move(inner)), max_summary_tokens_(max_summary_tokens) {}

  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) override;
  Task<Result<void>> store(MemoryItem item) override;

 private:
  std::shared_ptr<strategy::MemoryStrategy> inner_;
  std::uint32_t max_summary_tokens_;
};

}  // namespace kelvo::memory
