/*
 * Keeps ids, vectors and a hash index in step, so that one entry number addresses all three, and
 * answers queries by scoring every entry. Writers take the lock exclusively and readers share it;
 * the coroutine methods forward to the synchronous ones. A search scans on the calling thread or
 * goes through ranked_spread, which takes no lock itself and relies on the shared lock its caller
 * holds.
 */
#include "embed/in_memory_ann_index.hpp"

#include <boost/asio/this_coro.hpp>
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
  // Different ids can land in the same run of buckets, so the match test compares the id itself.
  if (auto pos = positions_.find(h, [&](std::size_t p) { return ids_[p] == id; })) {
    vectors_.assign(*pos, vector);
    return {};
  }
  const std::size_t pos = ids_.size();
  // The callback runs only when the table grows, and only for positions already in it, so
  // ids_[pos] is not read before it exists. With 16 buckets, the ninth entry triggers this: (8 +
  // 1) * 2 exceeds 16.
  positions_.insert(h, pos, [&](std::size_t p) { return detail::mix_u64(ids_[p]); });
  ids_.push_back(id);
  vectors_.acquire(vector);
  return {};
}

Result<std::vector<AnnHit>> InMemoryAnnIndex::search_now(std::span<const float> query, std::uint64_t top_k) const {
  return search_now(query, top_k, SearchSpread::here());
}

Result<std::vector<AnnHit>> InMemoryAnnIndex::search_now(std::span<const float> query, std::uint64_t top_k,
                                                         const SearchSpread& spread) const {
  if (query.size() != dim_) {
    return AgentError::internal(fmt::format("query dim {} != index dim {}", query.size(), dim_));
  }
  std::shared_lock lock(mutex_);
  const std::size_t n = ids_.size();
  // Clamping to the entry count also bounds the heap that TopK reserves: top_k 1000 over 3 entries
  // gives k = 3.
  const std::size_t k = top_k < n ? static_cast<std::size_t>(top_k) : n;
  std::vector<AnnHit> hits;
  if (k == 0) return hits;
  std::vector<Ranked<float>> best;
  if (const SearchSpread::Helpers helpers = vectors_.helpers_for(spread)) {
    best = ranked_spread(query, k, *helpers.runtime, helpers.count);
  } else {
    best = top_k_of<float>(k, [&](auto&& emit) {
      vectors_.score(query, [&](std::size_t first, const float* scores, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) emit(scores[i], first + i);
      });
    });
  }
  hits.reserve(best.size());
  // Positions become ids while the shared lock is still held, so ids_ cannot move underneath.
  for (const Ranked<float>& r : best) hits.push_back(AnnHit{ids_[r.pos], r.key});
  return hits;
}

// Each worker keeps the best k of the chunks it scored; without NaN those merge into the
// best k overall. A NaN score needs the stable sort of every score, as on one thread: the
// scores are taken again, into one list, and ranked there.
std::vector<Ranked<float>> InMemoryAnnIndex::ranked_spread(std::span<const float> query, std::size_t k,
                                                           runtime::Runtime& rt, std::size_t helpers) const {
  // Each made here, its room reserved: nothing may allocate inside the parts.
  std::vector<TopK<float>> tops;
  // One collector per helper plus one for the calling thread, indexed by worker number, so pushes
  // need no lock.
  tops.reserve(helpers + 1);
  for (std::size_t w = 0; w <= helpers; ++w) tops.emplace_back(k);
  vectors_.score_spread(query, rt, helpers, [&](std::size_t worker, std::size_t first, const float* s, std::size_t n) {
    TopK<float>& top = tops[worker];
    for (std::size_t i = 0; i < n; ++i) top.push(s[i], first + i);
  });
  bool nan = false;
  for (const TopK<float>& t : tops) nan = nan || t.saw_nan();
  if (!nan) return merge_top_k(std::move(tops), k);
  std::vector<Ranked<float>> all(vectors_.slot_count());
  // Storing by slot number restores insertion order whichever worker scored a chunk, and
  // rank_stable needs that order for ties.
  vectors_.score_spread(query, rt, helpers, [&](std::size_t, std::size_t first, const float* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) all[first + i] = Ranked<float>{s[i], first + i};
  });
  return rank_stable(std::move(all), k);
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
  const auto executor = co_await boost::asio::this_coro::executor;
  // The spread keeps only the address of the executor, which lives in this coroutine's frame until
  // the search is done.
  co_return search_now(query, top_k, SearchSpread::of(executor));
}

Task<Result<std::uint64_t>> InMemoryAnnIndex::len() { co_return static_cast<std::uint64_t>(size()); }

}  // namespace kelvo::embed
