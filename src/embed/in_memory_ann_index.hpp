#pragma once
// The exact in-memory vector index.
//
// Entries keep the order in which their ids were first inserted; upserting an id again
// replaces its vector in place. search scores every entry with cosine_similarity and ranks
// highest first, equal scores in insertion order, a NaN score comparing equal to everything
// (embed/top_k.hpp); it keeps only the best top_k while scanning and copies no vector. A
// large index is scanned by several threads at once (embed/search_spread.hpp), with the
// same hits.
//
// One reader-writer lock guards the entries, taken for one operation and never across a
// suspension: the asynchronous operations complete on their first poll. Vectors live in a
// VectorColumn, so an entry costs its floats plus about 16 bytes.
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "embed/ann_index.hpp"
#include "embed/detail/position_index.hpp"
#include "embed/search_spread.hpp"
#include "embed/top_k.hpp"
#include "embed/vector_column.hpp"

namespace kelvo::embed {

class InMemoryAnnIndex final : public AnnIndex {
 public:
  // An index of dimension 0 accepts empty vectors only and scores every entry 0.0.
  explicit InMemoryAnnIndex(std::size_t dim) : dim_(dim), vectors_(dim) {}

  std::size_t dim() const noexcept { return dim_; }

  Task<Result<void>> upsert(std::uint64_t id, Embedding vector) override;
  Task<Result<std::vector<AnnHit>>> search(Embedding query, std::uint64_t top_k) override;
  Task<Result<std::uint64_t>> len() override;

  // The same operations without a Task, for native callers that hold the index directly.
  // Internal "vector dim {} != index dim {}" / "query dim {} != index dim {}".
  Result<void> upsert_now(std::uint64_t id, std::span<const float> vector);
  // search_now spreads a large scan over the workers of the runtime it runs on
  // (SearchSpread::here()); the second form takes the spread to use. The hits are the same
  // either way, scores bit for bit.
  Result<std::vector<AnnHit>> search_now(std::span<const float> query, std::uint64_t top_k) const;
  Result<std::vector<AnnHit>> search_now(std::span<const float> query, std::uint64_t top_k,
                                         const SearchSpread& spread) const;
  std::size_t size() const;
  // Bytes held for vectors, norms, ids and the id index.
  std::size_t memory_bytes() const;

 private:
  std::vector<Ranked<float>> ranked_spread(std::span<const float> query, std::size_t k, runtime::Runtime& rt,
                                           std::size_t helpers) const;

  mutable std::shared_mutex mutex_;
  const std::size_t dim_;
  VectorColumn vectors_;              // slot i holds the vector of entry i
  std::vector<std::uint64_t> ids_;    // entry i's id
  detail::PositionIndex positions_;   // id -> entry
};

}  // namespace kelvo::embed
