#include "embed/vector_column.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "embed/similarity.hpp"
#include "runtime/parallel_parts.hpp"

namespace kelvo::embed {
namespace {

// A full chunk is one 2 MiB huge page where the kernel grants one (transparent huge pages
// in "madvise" mode): a scan then takes one TLB entry per chunk, and the hardware
// prefetchers, which stop at page boundaries, run through the whole chunk.
constexpr std::size_t kMaxChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kPageBytes = 4096;
constexpr std::align_val_t kAlign{64};
constexpr std::align_val_t kHugeAlign{kMaxChunkBytes};

std::size_t block_floats(std::size_t dim) { return dim * VectorColumn::kLanes; }

// Bytes of one block: its vectors, then their norms.
std::size_t block_bytes(std::size_t dim) { return (block_floats(dim) + VectorColumn::kLanes) * sizeof(float); }

// The most blocks a chunk holds: about kMaxChunkBytes, at least one. From 8192 components
// on, one block alone is larger than kMaxChunkBytes.
std::size_t max_chunk_blocks(std::size_t dim) {
  return std::max<std::size_t>(1, kMaxChunkBytes / block_bytes(dim));
}

// What a chunk of `blocks` blocks allocates: a large chunk takes whole huge pages' worth of
// address space at a huge-page boundary (at least one huge page, rounded up to small pages
// beyond it, so a chunk just over 2 MiB does not pin a second huge page it barely uses); a
// small one exactly what it holds.
struct ChunkSize {
  std::size_t used;       // bytes written: blocks × block_bytes
  std::size_t allocated;  // bytes allocated, never less than used
  bool huge;
};

ChunkSize chunk_size(std::size_t dim, std::size_t blocks) {
  const std::size_t used = blocks * block_bytes(dim);
  if (used * 2 <= kMaxChunkBytes) return {used, used, false};
  const std::size_t pages = (used + kPageBytes - 1) / kPageBytes * kPageBytes;
  return {used, std::max(kMaxChunkBytes, pages), true};
}

}  // namespace

void VectorColumn::FreeAligned::operator()(float* p) const noexcept {
  if (huge) {
    ::operator delete(p, kHugeAlign);
  } else {
    ::operator delete(p, kAlign);
  }
}

void VectorColumn::grow() {
  const std::size_t previous = chunks_.empty() ? 0 : chunks_.back().blocks;
  const std::size_t blocks = std::min(max_chunk_blocks(dim_), std::max<std::size_t>(1, previous * 2));
  const ChunkSize size = chunk_size(dim_, blocks);
  float* mem;
  if (size.huge) {
    mem = static_cast<float*>(::operator new(size.allocated, kHugeAlign));
    (void)::madvise(mem, size.allocated, MADV_HUGEPAGE);  // advice only: fine if refused
  } else {
    mem = static_cast<float*>(::operator new(size.allocated, kAlign));
  }
  // Unused lanes must read as zeros: the kernel scores whole blocks.
  std::memset(mem, 0, size.used);
  const std::size_t data_floats = blocks * block_floats(dim_);
  chunks_.push_back(Chunk{capacity_, blocks, size.allocated,
                          std::unique_ptr<float[], FreeAligned>(mem, FreeAligned{size.huge}), mem,
                          mem + data_floats});
  capacity_ += blocks * kLanes;
}

VectorColumn::Place VectorColumn::locate(std::size_t slot) const {
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), slot,
                             [](std::size_t s, const Chunk& c) { return s < c.first_slot; });
  const Chunk& c = *std::prev(it);
  const std::size_t local = slot - c.first_slot;
  return Place{&c, local / kLanes, local % kLanes};
}

void VectorColumn::write(std::size_t slot, std::span<const float> v) {
  Place p = locate(slot);
  float* base = p.chunk->data + p.block * block_floats(dim_) + p.lane;
  for (std::size_t d = 0; d < dim_; ++d) base[d * kLanes] = v[d];
  p.chunk->norms[p.block * kLanes + p.lane] = std::sqrt(sum_of_squares(v));
}

std::size_t VectorColumn::acquire(std::span<const float> v) {
  std::size_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (slots_ == capacity_) grow();
    slot = slots_++;
  }
  write(slot, v);
  return slot;
}

void VectorColumn::assign(std::size_t slot, std::span<const float> v) { write(slot, v); }

void VectorColumn::release(std::size_t slot) {
  Place p = locate(slot);
  float* base = p.chunk->data + p.block * block_floats(dim_) + p.lane;
  for (std::size_t d = 0; d < dim_; ++d) base[d * kLanes] = 0.0f;
  p.chunk->norms[p.block * kLanes + p.lane] = 0.0f;
  free_.push_back(slot);
}

Embedding VectorColumn::read(std::size_t slot) const {
  Place p = locate(slot);
  const float* base = p.chunk->data + p.block * block_floats(dim_) + p.lane;
  Embedding out(dim_);
  for (std::size_t d = 0; d < dim_; ++d) out[d] = base[d * kLanes];
  return out;
}

float VectorColumn::norm(std::size_t slot) const {
  Place p = locate(slot);
  return p.chunk->norms[p.block * kLanes + p.lane];
}

std::size_t VectorColumn::chunks_in_use() const noexcept {
  std::size_t n = 0;
  while (n < chunks_.size() && chunks_[n].first_slot < slots_) ++n;
  return n;
}

std::size_t VectorColumn::largest_chunk_lanes() const noexcept {
  std::size_t largest = 0;
  for (const Chunk& c : chunks_) largest = std::max(largest, c.blocks);
  return largest * kLanes;
}

std::size_t VectorColumn::score_chunk(const Chunk& c, std::span<const float> query, float query_norm,
                                      float* scores) const {
  const std::size_t used = std::min(c.blocks * kLanes, slots_ - c.first_slot);
  const std::size_t blocks = (used + kLanes - 1) / kLanes;
  // A zero query scores 0.0 everywhere: the scores stay at their zero fill.
  if (query_norm != 0.0f && dim_ != 0) {
    detail::best_score_kernel()(c.data, c.norms, blocks, dim_, query.data(), query_norm, scores);
  }
  return used;
}

void VectorColumn::score_chunks(std::span<const float> query, Emit emit, void* ctx) const {
  if (slots_ == 0) return;
  const float query_norm = std::sqrt(sum_of_squares(query));
  std::vector<float> scores(largest_chunk_lanes(), 0.0f);
  const std::size_t in_use = chunks_in_use();
  for (std::size_t i = 0; i < in_use; ++i) {
    const Chunk& c = chunks_[i];
    emit(ctx, c.first_slot, scores.data(), score_chunk(c, query, query_norm, scores.data()));
  }
}

SearchSpread::Helpers VectorColumn::helpers_for(const SearchSpread& spread) const noexcept {
  // What a scan reads: the vectors and norms of the slots handed out.
  return spread.helpers_for(slots_ * (dim_ + 1) * sizeof(float), chunks_in_use());
}

void VectorColumn::score_chunks_spread(std::span<const float> query, runtime::Runtime& rt, std::size_t helpers,
                                       SpreadEmit emit, void* ctx) const {
  if (slots_ == 0) return;
  const float query_norm = std::sqrt(sum_of_squares(query));
  const std::size_t lanes = largest_chunk_lanes();
  // One score buffer per worker slot, made here: nothing may throw inside the parts.
  std::vector<float> scores((helpers + 1) * lanes, 0.0f);
  runtime::run_parts(rt, helpers, chunks_in_use(), [&](std::size_t part, std::size_t worker) noexcept {
    float* mine = scores.data() + worker * lanes;
    const Chunk& c = chunks_[part];
    emit(ctx, worker, c.first_slot, mine, score_chunk(c, query, query_norm, mine));
  });
}

std::size_t VectorColumn::memory_bytes() const noexcept {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.allocated_bytes;
  return total;
}

}  // namespace kelvo::embed
