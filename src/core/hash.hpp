#pragma once
// Stable hashes: SipHash (keyed, zero key by default, so a text hashes the same in every
// process) and FNV-1a.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::hash {

// Incremental SipHash-c-d over a byte stream. Integer writes append their little-endian
// bytes, so writing in pieces gives the same result as writing the whole stream at once.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::span<const std::byte> bytes) noexcept {
    for (std::byte b : bytes) write_u8(static_cast<std::uint8_t>(b));
  }
  void write(std::string_view bytes) noexcept {
    for (char c : bytes) write_u8(static_cast<std::uint8_t>(c));
  }
  void write_u8(std::uint8_t b) noexcept {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ & 7));
    ++length_;
    if ((length_ & 7) == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  void write_u32(std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void write_u64(std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // The hash of everything written so far; the hasher may go on being written to.
  std::uint64_t finish() const noexcept {
    SipHasher s = *this;
    const std::uint64_t last = s.tail_ | (static_cast<std::uint64_t>(s.length_ & 0xff) << 56);
    s.compress(last);
    s.v2_ ^= 0xff;
    for (int i = 0; i < FinalizationRounds; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

  void round() noexcept {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes of the current 8-byte block
  std::uint64_t length_ = 0;  // bytes written in all
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

// The stable hash of a text value: SipHash-1-3 with the zero key over its UTF-8 bytes
// followed by one 0xFF byte, read as a signed integer.
std::int64_t str_hash(std::string_view text) noexcept;

// Python reserves -1 as the error return of a hash function; -1 becomes -2.
constexpr std::int64_t python_hash_adjust(std::int64_t h) noexcept { return h == -1 ? -2 : h; }

// 64-bit FNV-1a with the published offset basis and prime.
class Fnv1a64 {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  void update(std::uint8_t byte) noexcept { state_ = (state_ ^ byte) * kPrime; }
  void update(std::string_view bytes) noexcept {
    for (char c : bytes) update(static_cast<std::uint8_t>(c));
  }
  std::uint64_t value() const noexcept { return state_; }

 private:
  std::uint64_t state_ = kOffsetBasis;
};

std::uint64_t fnv1a64(std::string_view bytes) noexcept;

}  // namespace kelvo::hash
