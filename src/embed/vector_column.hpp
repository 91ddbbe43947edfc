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
  // Scores every block of the columns against the query, chunk by chunk.
  void score_chunks(std::span<const float> query, void (*emit)(void*, std::size_t, const float*, std::size_t), void* ctx) const;

  std::size_t dim_;
  std::size_t slots_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<std::size_t> free_;
};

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
