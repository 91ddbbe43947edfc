#pragma once
// Pieces of prompt text and how they are packed into what is left of a token budget.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/budget.hpp"
#include "core/error.hpp"

namespace kelvo {

struct ContextFragment {
  std::string text;
  // Where the fragment came from; the turn pipeline uses "system" and "memory".
  std::string source;
  // The producer's estimate; assembly never recomputes it.
  std::uint32_t estimated_tokens = 0;
  // Higher is more important.
  std::uint8_t priority = 0;

  friend bool operator==(const ContextFragment&, const ContextFragment&) = default;
};

class RenderedContext {
 public:
  RenderedContext() = default;
  RenderedContext(std::vector<ContextFragment> fragments, std::uint32_t total_tokens)
      : fragments_(std::move(fragments)), total_tokens_(total_tokens) {}

  // The kept fragments, in the order they were given to assemble().
  const std::vector<ContextFragment>& fragments() const noexcept { return fragments_; }
  // Sum of the kept fragments' estimates.
  std::uint32_t total_tokens() const noexcept { return total_tokens_; }
  // The kept texts in order with `separator` between neighbours; empty for no fragments.
  std::string join(std::string_view separator) const;

 private:
  std::vector<ContextFragment> fragments_;
  std::uint32_t total_tokens_ = 0;
};

// Keeps every fragment when their estimates together fit `budget.remaining`; otherwise walks
// them by priority, highest first (ties in input order), keeping each one that still fits the
// running total and skipping the others, so a smaller, less important fragment can follow a
// dropped larger one. The kept fragments come back in input order and their total is
// consumed from `budget` (remaining only). The selection always fits, so the Budget error
// "tokens" is unreachable in practice; the budget is unchanged on any error.
Result<RenderedContext> assemble(std::vector<ContextFragment> fragments, TokenBudget& budget);

}  // namespace kelvo
