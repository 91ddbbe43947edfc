/*
 * Mixes a 64-bit key with a seed drawn once per process, so the hashes hold for that process only
 * and must not be stored or compared across runs.
 */
#include "embed/detail/position_index.hpp"

#include <random>

namespace kelvo::embed::detail {
namespace {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

std::uint64_t mix_u64(std::uint64_t key) noexcept {
  // splitmix64's finaliser over the seeded key.
  std::uint64_t z = key ^ process_seed();
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace kelvo::embed::detail
