#include "embed/in_memory_ann_index.hpp"

#include <fmt/format.h>

#include <mutex>

#include "embed/top_k.hpp"

namespace kelvo::embed {

Result<void> InMemoryAnnIndex::upsert_now(std::uint64_t id, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return AgentError::internal(fmt::format("vector dim {} != index dim {}", vector.size(), dim_));
  }
  const std::uint64_t h = detail::mix_u64(id);
  std::unique_lock lock(mutex_);
  if (auto pos = positions_.find(h, [&](std::size_t p) { return ids_[p] == id; })) {
    vectors_.assign(*pos, vector);
    return {};
  }
  const std::size_t pos = ids_.size();
  positions_.insert(h, pos, [&](std::size_t p) { return detail::mix_u64(ids_[p]); });
  ids_.push_back(id);
  vectors_.acquire(vector);
  return {};
}

Result<std::vector<AnnHit>> InMemoryAnnIndex::search_now(std::span<const float> query, std::uint64_t top_k) const {
  if (query.size() != dim_) {
    return AgentError::internal(fmt::format("query dim {} != index dim {}", query.size(), dim_));
  }
  std::shared_lock lock(mutex_);
  const std::size_t n = ids_.size();
  const std::size_t k = top_k < n ? static_cast<std::size_t>(top_k) : n;
  std::vector<AnnHit> hits;
  if (k == 0) return hits;
  const auto best = top_k_of<float>(k, [&](auto&& emit) {
    vectors_.score(query, [&](std::size_t first, const float* scores, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) emit(scores[i], first + i);
    });
  });
  hits.reserve(best.size());
  for (const Ranked<float>& r : best) hits.push_back(AnnHit{ids_[r.pos], r.key});
  return hits;
}

std::size_t InMemoryAnnIndex::size() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

std::size_t InMemoryAnnIndex::memory_bytes() const {
  std::shared_lock lock(mutex_);
  return vectors_.memory_bytes() + ids_.capacity() * sizeof(std::uint64_t) + positions_.memory_bytes();
}

Task<Result<void>> InMemoryAnnIndex::upsert(std::uint64_t id, Embedding vector) { co_return upsert_now(id, vector); }

Task<Result<std::vector<AnnHit>>> InMemoryAnnIndex::search(Embedding query, std::uint64_t top_k) {
  co_return search_now(query, top_k);
}

Task<Result<std::uint64_t>> InMemoryAnnIndex::len() { co_return static_cast<std::uint64_t>(size()); }

}  // namespace kelvo::embed
