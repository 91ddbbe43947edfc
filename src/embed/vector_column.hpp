#pragma once
// Vectors of one length, stored for exhaustive cosine search.
//
// Storage is contiguous in chunks of blocks; a block holds kLanes vectors interleaved by
// component (block[d * kLanes + lane]) plus their Euclidean norms, so the scoring kernel
// (embed/detail/score_kernel.hpp) runs SIMD across vectors while each vector's own sums stay
// in index order: scores equal cosine_similarity bit for bit. Chunks grow geometrically up
// to about 2 MiB (one block, when a block alone is larger) and are never moved, so the
// memory held stays within one chunk of what the vectors need and appending never copies
// what is already stored. A chunk's size is computed in one place (chunk_size), which both
// the allocation and memory_bytes() read.
//
// A slot is a vector's place. Slots are handed out in increasing order; a released slot is
// reused by the next acquire. Not thread-safe: owners guard a column with their own lock.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "embed/detail/score_kernel.hpp"
#include "embed/embedder.hpp"
#include "embed/search_spread.hpp"

namespace kelvo::runtime {
class Runtime;
}

namespace kelvo::embed {

class VectorColumn {
 public:
  static constexpr std::size_t kLanes = detail::kLanes;

  explicit VectorColumn(std::size_t dim) : dim_(dim) {}

  std::size_t dim() const noexcept { return dim_; }
  // Slots handed out so far, released ones included: the range score() covers.
  std::size_t slot_count() const noexcept { return slots_; }
  // Slots currently holding a vector.
  std::size_t live_count() const noexcept { return slots_ - free_.size(); }

  // Stores `v` (of length dim()) in a free slot, else a new one; returns the slot.
  std::size_t acquire(std::span<const float> v);
  // Replaces the vector of a live slot.
  void assign(std::size_t slot, std::span<const float> v);
  // Frees a live slot; its lane reads as a zero vector until reused.
  void release(std::size_t slot);

  Embedding read(std::size_t slot) const;
  // sqrt(sum of squares) of the slot's vector, summed in index order.
  float norm(std::size_t slot) const;

  // Cosine similarity of `query` (length dim()) with every slot in [0, slot_count()), in
  // slot order: sink(first_slot, scores, count) is called with runs of consecutive slots.
  // Released slots score 0.0. Nothing is called for an empty column.
  template <class Sink>
  void score(std::span<const float> query, Sink&& sink) const;

  // Which workers should help score this column under `spread` (none: score() alone).
  SearchSpread::Helpers helpers_for(const SearchSpread& spread) const noexcept;
  // score() spread over the calling thread and `helpers` workers of `rt`, each taking the
  // next unscored chunk: sink(worker_slot, first_slot, scores, count) gets the same runs as
  // score() would give, each once, but from up to helpers + 1 threads at the same time.
  // worker_slot is in [0, helpers]; the runs given to one worker_slot come from one thread at
  // a time and in increasing slot order, so state kept per worker_slot needs no lock. The
  // scores are those of score(), bit for bit. Returns when every run has been given. The
  // sink must not throw.
  template <class Sink>
  void score_spread(std::span<const float> query, runtime::Runtime& rt, std::size_t helpers, Sink&& sink) const;

  // Bytes allocated for vectors and norms.
  std::size_t memory_bytes() const noexcept;

 private:
  struct FreeAligned {
    bool huge = false;  // allocated as one huge page
    void operator()(float* p) const noexcept;
  };
  struct Chunk {
    std::size_t first_slot = 0;
    std::size_t blocks = 0;
    std::size_t allocated_bytes = 0;
    std::unique_ptr<float[], FreeAligned> memory;
    float* data = nullptr;   // blocks × dim × kLanes
    float* norms = nullptr;  // blocks × kLanes
  };
  struct Place {
    const Chunk* chunk;
    std::size_t block;
    std::size_t lane;
  };

  Place locate(std::size_t slot) const;
  void write(std::size_t slot, std::span<const float> v);
  void grow();
  using Emit = void (*)(void*, std::size_t, const float*, std::size_t);
  using SpreadEmit = void (*)(void*, std::size_t, std::size_t, const float*, std::size_t);
  // Scores every block of the columns against the query, chunk by chunk.
  void score_chunks(std::span<const float> query, Emit emit, void* ctx) const;
  void score_chunks_spread(std::span<const float> query, runtime::Runtime& rt, std::size_t helpers, SpreadEmit emit,
                           void* ctx) const;
  // Chunks holding at least one handed-out slot, and the most scores one of them gives.
  std::size_t chunks_in_use() const noexcept;
  std::size_t largest_chunk_lanes() const noexcept;
  // Scores chunk `c` into `scores` (largest_chunk_lanes() floats, zero where not written);
  // returns how many of them are slots.
  std::size_t score_chunk(const Chunk& c, std::span<const float> query, float query_norm, float* scores) const;

  std::size_t dim_;
  std::size_t slots_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<std::size_t> free_;
};

template <class Sink>
void VectorColumn::score_spread(std::span<const float> query, runtime::Runtime& rt, std::size_t helpers,
                                Sink&& sink) const {
  using S = std::remove_reference_t<Sink>;
  score_chunks_spread(query, rt, helpers,
                      [](void* ctx, std::size_t worker, std::size_t first, const float* scores, std::size_t n) {
                        (*static_cast<S*>(ctx))(worker, first, scores, n);
                      },
                      const_cast<void*>(static_cast<const void*>(&sink)));
}

template <class Sink>
void VectorColumn::score(std::span<const float> query, Sink&& sink) const {
  using S = std::remove_reference_t<Sink>;
  score_chunks(query,
               [](void* ctx, std::size_t first, const float* scores, std::size_t n) {
                 (*static_cast<S*>(ctx))(first, scores, n);
               },
               const_cast<void*>(static_cast<const void*>(&sink)));
}

}  // namespace kelvo::embed
