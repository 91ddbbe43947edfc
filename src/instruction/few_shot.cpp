/*
 * Chooses examples for a prompt and renders them ahead of the main messages. One selector takes
 * examples in stored order until a token budget is spent; the other embeds a query variable,
 * scores the stored examples against it and keeps the best. The chat template awaits whichever
 * selector it holds, then renders the chosen examples followed by its own formatter's messages.
 */
#include "instruction/few_shot.hpp"

#include "embed/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelvo::instruction {

std::vector<Example> LengthBasedSelector::pick() const {
  std::vector<Example> out;
  // Wide enough that no run of 32-bit estimates wraps around.
  std::uint64_t total = 0;
  // The result is always a leading run of the stored list. With a budget of 100 and estimates 50,
  // 60, 10, the total reaches 110 at the second, so only the first is returned, although the third
  // would have fitted.
  for (const Example& e : examples_) {
    total += e.estimated_tokens;
    if (total > max_tokens_) break;
    out.push_back(e);
  }
  return out;
}

Task<Result<std::vector<Example>>> LengthBasedSelector::select(const Variables&) const { co_return pick(); }

float example_similarity(const embed::Embedding& a, const embed::Embedding& b) {
  return embed::cosine_similarity(a, b);
}

Task<Result<std::vector<Example>>> SemanticSimilaritySelector::select(const Variables& vars) const {
  auto q = vars.find(query_key_);
  if (q == vars.end() || !q->second.is_string()) {
    co_return AgentError::internal(fmt::format("missing var '{}'", query_key_));
  }
  auto embedding = embedder_->embed(q->second.get<std::string>());
  Result<embed::Embedding> query = co_await std::move(embedding);
  if (!query) co_return query.error();

  std::vector<std::pair<float, std::size_t>> scored;
  scored.reserve(examples_.size());
  // Example vectors are not kept between calls: each selection awaits one embedding for the query
  // and one per example, in turn, and a single failure fails the whole selection.
  for (std::size_t i = 0; i < examples_.size(); ++i) {
    auto pending = embedder_->embed(examples_[i].query_text);
    Result<embed::Embedding> v = co_await std::move(pending);
    if (!v) co_return v.error();
    scored.emplace_back(example_similarity(*query, *v), i);
  }
  // A NaN score is neither above nor below anything; a sort needs a consistent order, so NaN
  // ranks with the lowest scores (equal to each other, in stored order).
  for (auto& s : scored) {
    if (std::isnan(s.first)) s.first = -std::numeric_limits<float>::infinity();
  }
  // Pairs of score and index are sorted instead of the examples themselves, and stability leaves
  // equal scores in stored order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Example> out;
  const std::size_t keep = std::min(top_k_, scored.size());
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(examples_[scored[i].second]);
  co_return out;
}

Task<Result<std::vector<RenderedMessage>>> FewShotChatTemplate::render(Variables vars) const {
  auto selecting = selector->select(vars);
  Result<std::vector<Example>> selected = co_await std::move(selecting);
  if (!selected) co_return selected.error();
  std::vector<RenderedMessage> out;
  // Each example is rendered with its own variables, while the formatter gets the caller's.
  // Messages keep the selector's order, so similarity selection puts the closest example first.
  for (const Example& e : *selected) {
    for (RenderedMessage& m : example_template.render(e.vars)) out.push_back(std::move(m));
  }
  for (RenderedMessage& m : formatter.render(vars)) out.push_back(std::move(m));
  co_return out;
}

}  // namespace kelvo::instruction
