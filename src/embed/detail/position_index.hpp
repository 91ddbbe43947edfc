#pragma once
// An open-addressing hash index from keys to positions in an owner's arrays.
//
// The index stores positions only (4 bytes per bucket, at most half the buckets used); the
// keys stay in the owner, which supplies each lookup's hash and a match test, and the hash
// of any stored position when the table grows. Positions must stay below 2^32 - 1. Not
// thread-safe: the owner's lock guards it with the arrays it points into.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kelvo::embed::detail {

class PositionIndex {
 public:
  template <class Match>
  std::optional<std::size_t> find(std::uint64_t hash, Match&& match) const {
    if (buckets_.empty()) return std::nullopt;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t b = buckets_[i];
      if (b == 0) return std::nullopt;
      if (match(static_cast<std::size_t>(b - 1))) return static_cast<std::size_t>(b - 1);
    }
  }

  // Adds a position whose key is not in the index yet.
  template <class HashOf>
  void insert(std::uint64_t hash, std::size_t pos, HashOf&& hash_of) {
    if (pos >= kMaxPositions) throw std::length_error("position index is full");
    if ((size_ + 1) * 2 > buckets_.size()) grow(hash_of);
    place(hash, pos);
    ++size_;
  }

  // Forgets everything and indexes positions 0 .. count - 1.
  template <class HashOf>
  void rebuild(std::size_t count, HashOf&& hash_of) {
    std::size_t n = 16;
    while (n < count * 2) n *= 2;
    buckets_.assign(n, 0);
    size_ = 0;
    for (std::size_t p = 0; p < count; ++p) {
      place(hash_of(p), p);
      ++size_;
    }
  }

  std::size_t memory_bytes() const noexcept { return buckets_.capacity() * sizeof(std::uint32_t); }

 private:
  static constexpr std::size_t kMaxPositions = 0xFFFFFFFEu;

  void place(std::uint64_t hash, std::size_t pos) {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t i = hash & mask;
    while (buckets_[i] != 0) i = (i + 1) & mask;
    buckets_[i] = static_cast<std::uint32_t>(pos + 1);
  }

  template <class HashOf>
  void grow(HashOf& hash_of) {
    std::vector<std::uint32_t> old;
    old.swap(buckets_);
    buckets_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (std::uint32_t b : old) {
      if (b != 0) place(hash_of(static_cast<std::size_t>(b - 1)), b - 1);
    }
  }

  std::vector<std::uint32_t> buckets_;
  std::size_t size_ = 0;
};

// A 64-bit mix of an integer key with a per-process random seed, so that chosen keys cannot
// pile up in one run of buckets.
std::uint64_t mix_u64(std::uint64_t key) noexcept;

}  // namespace kelvo::embed::detail
