/*
 * Packs prompt fragments into a token budget: everything if it fits, otherwise a greedy choice by
 * priority. The budget is charged once, after the selection is final.
 */
#include "core/fragment.hpp"

#include <algorithm>
#include <numeric>

namespace kelvo {

std::string RenderedContext::join(std::string_view separator) const {
  std::string out;
  for (std::size_t i = 0; i < fragments_.size(); ++i) {
    if (i > 0) out += separator;
    out += fragments_[i].text;
  }
  return out;
}

Result<RenderedContext> assemble(std::vector<ContextFragment> fragments, TokenBudget& budget) {
  const std::uint64_t limit = budget.remaining;
  std::uint64_t sum = 0;
  for (const auto& fragment : fragments) sum += fragment.estimated_tokens;

  std::vector<ContextFragment> kept;
  std::uint64_t total = 0;
  if (sum <= limit) {
    kept = std::move(fragments);
    total = sum;
  } else {
    // Most important first; equal priorities keep their input order.
    std::vector<std::size_t> order(fragments.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return fragments[a].priority > fragments[b].priority; });
    // Marked by input index, so the pass below can restore input order after the walk by priority.
    std::vector<bool> keep(fragments.size(), false);
    for (std::size_t index : order) {
      // Summed in 64 bits, so 32-bit estimates cannot wrap here. With limit 100 and estimates 60,
      // 50, 30 in priority order, 60 is kept, 110 is refused, then 90 is kept.
      const std::uint64_t next = total + fragments[index].estimated_tokens;
      if (next <= limit) {
        keep[index] = true;
        total = next;
      }
    }
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      if (keep[i]) kept.push_back(std::move(fragments[i]));
    }
  }

  // total <= limit <= UINT32_MAX by construction.
  const auto total32 = static_cast<std::uint32_t>(total);
  if (auto spent = budget.consume(total32); !spent) return spent.error();
  return RenderedContext(std::move(kept), total32);
}

}  // namespace kelvo
