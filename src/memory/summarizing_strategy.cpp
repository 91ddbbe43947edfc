/*
 * Passes another strategy's chunks through while their estimates fit a ceiling, and otherwise
 * replaces them with one chunk of their joined text, cut by length rather than rewritten.
 */
#include "memory/summarizing_strategy.hpp"

#include "core/text.hpp"

namespace kelvo::memory {

Task<Result<std::vector<MemoryChunk>>> SummarizingMemoryStrategy::retrieve(const AgentContext& context,
                                                                           TokenBudget& budget) {
  Result<std::vector<MemoryChunk>> inner = co_await inner_->retrieve(context, budget);
  if (!inner) co_return inner.error();
  if (inner->empty()) co_return std::move(*inner);
  std::uint32_t total = 0;
  for (const MemoryChunk& c : *inner) total += c.estimated_tokens;
  // With a ceiling of 100, estimates of 60 and 40 pass unchanged; 60 and 50 collapse into at most
  // 400 characters.
  if (total <= max_summary_tokens_) co_return std::move(*inner);
  std::string joined;
  for (std::size_t i = 0; i < inner->size(); ++i) {
    if (i != 0) joined += '\n';
    joined += (*inner)[i].text;
  }
  // In 64 bits: the character limit of a large ceiling does not fit 32.
  const std::size_t limit = static_cast<std::size_t>(max_summary_tokens_) * 4;
  // The cut keeps the beginning, so the inner strategy's earliest chunks survive and later ones
  // are lost first.
  std::string summary(text::take_chars(joined, limit));
  std::vector<MemoryChunk> out;
  out.push_back(MemoryChunk{"summary", std::move(summary), 1.0f, max_summary_tokens_});
  co_return out;
}

Task<Result<void>> SummarizingMemoryStrategy::store(MemoryItem item) {
  Task<Result<void>> stored = inner_->store(std::move(item));
  co_return co_await std::move(stored);
}

}  // namespace kelvo::memory
