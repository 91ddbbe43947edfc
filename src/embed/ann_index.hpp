#pragma once
// Vector indexes: one vector per unsigned 64-bit id, searched for the ids nearest a query.
//
// Implementations are held by std::shared_ptr and shared between threads. The in-memory
// index (embed/in_memory_ann_index.hpp) is exhaustive and exact; the interface leaves room
// for approximate ones.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "embed/embedder.hpp"
#include "runtime/task.hpp"

namespace kelvo::embed {

struct AnnHit {
  std::uint64_t id = 0;
  float score = 0.0f;

  friend bool operator==(const AnnHit&, const AnnHit&) = default;
};

class AnnIndex {
 public:
  virtual ~AnnIndex();
  // Inserts the id, or replaces its vector in place.
  virtual Task<Result<void>> upsert(std::uint64_t id, Embedding vector) = 0;
  // At most top_k hits, best first.
  virtual Task<Result<std::vector<AnnHit>>> search(Embedding query, std::uint64_t top_k) = 0;
  virtual Task<Result<std::uint64_t>> len() = 0;
};

using AnnIndexPtr = std::shared_ptr<AnnIndex>;

}  // namespace kelvo::embed
