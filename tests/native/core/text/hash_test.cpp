/*
 * Checks the SipHash, string hash and FNV-1a functions against fixed expected values, mostly as
 * tables of input and hash. Two tests also feed a hasher in pieces and compare the result with
 * that of the whole input, so the fixed values vouch for the streaming use as well.
 */
#include "core/hash.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::hash {
namespace {

// Appends byte by byte because the first byte is zero, where a C string would already end.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The reference vectors of the SipHash paper (SipHash-2-4, key 00 01 .. 0f, message
// 00 01 .. n-1). The 1-3 variant below runs the same code with other round counts.
TEST(SipHash, ReferenceVectorsOf24) {
  // The key bytes 00 to 0f are read as two little-endian words, so k0 has 00 in its lowest byte
  // and k1 has 08.
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  // SipHash takes 8-byte words: length 7 leaves just a partial tail, 8 fills one word exactly, and
  // 15 needs both.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {2, 0x0d6c8009d9a94f5aULL},
      {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases) {
    SipHasher24 h(k0, k1);
    h.write(counting_bytes(c.length));
    EXPECT_EQ(h.finish(), c.hash) << c.length;
  }
}

// Independent values for SipHash-1-3 with the zero key: a Python 3.11 interpreter with
// PYTHONHASHSEED=0 hashes bytes objects with exactly this function.
TEST(SipHash, OneThreeWithZeroKey) {
  struct Case {
    std::string bytes;
    std::int64_t hash;
  };
  const Case cases[] = {
      {"a", 4644417185603328019LL},
      {"abc", -4594863902769663758LL},
      {"agent-1", 563305850985936325LL},
      {"hello world", -5642461784034726774LL},
      {"12345678", 3785724242978802311LL},
      {"exactly 16 bytes", 2576825142415370499LL},
      {counting_bytes(15), -932606700130547222LL},
      {counting_bytes(64), 8493894268803903686LL},
  };
  // The expected values are signed, as Python prints them, so the cast reinterprets the same 64
  // bits.
  for (const auto& c : cases) EXPECT_EQ(static_cast<std::int64_t>(siphash13(c.bytes)), c.hash) << c.bytes;
}

TEST(SipHash, IncrementalWritesEqualOneWrite) {
  const std::string whole = "the quick brown fox jumps over the lazy dog";
  SipHasher13 pieces;
  // The cuts at 3 and 12 fall inside 8-byte words, so a partial word must carry over to the next
  // write.
  pieces.write(whole.substr(0, 3));
  pieces.write(whole.substr(3, 9));
  pieces.write(whole.substr(12));
  EXPECT_EQ(pieces.finish(), siphash13(whole));
  EXPECT_EQ(pieces.finish(), siphash13(whole));  // finish does not consume the state

  SipHasher13 ints;
  // Integers enter lowest byte first: 0x05040302 supplies 02 03 04 05, and 1 + 4 + 8 bytes give
  // the 13 of the literal below.
  ints.write_u8(0x01);
  ints.write_u32(0x05040302);
  ints.write_u64(0x0d0c0b0a09080706ULL);
  EXPECT_EQ(ints.finish(), siphash13(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d")));
}

TEST(StrHash, BytesFollowedByFf) {
  struct Case {
    const char* text;
    std::int64_t hash;
  };
  const Case cases[] = {
      {"", 3476900567878811119LL},
      {"a", 8186225505942432243LL},
      {"abc", -1222198482973350627LL},
      {"agent-1", -2331411330735338093LL},
      {"hello world", 8170069951894177743LL},
      {"h\u00e9llo w\u00f6rld \u2713 \U0001D11E", -8993150509325055426LL},
  };
  for (const auto& c : cases) EXPECT_EQ(str_hash(c.text), c.hash) << c.text;
}

TEST(StrHash, PythonAdjustmentOnlyTouchesMinusOne) {
  // CPython reserves -1 as an error result, so -1 moves to -2 and the two inputs share one hash.
  EXPECT_EQ(python_hash_adjust(-1), -2);
  EXPECT_EQ(python_hash_adjust(-2), -2);
  EXPECT_EQ(python_hash_adjust(0), 0);
  EXPECT_EQ(python_hash_adjust(INT64_MIN), INT64_MIN);
}

TEST(Fnv1a, PublishedValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);

  Fnv1a64 h;
  for (char c : std::string("foo")) h.update(static_cast<std::uint8_t>(c));
  h.update("bar");
  EXPECT_EQ(h.value(), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace kelvo::hash
