/*
 * One-shot helpers that feed a whole text to an incremental hasher and return its result.
 */
#include "core/hash.hpp"

namespace kelvo::hash {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

std::int64_t str_hash(std::string_view text) noexcept {
  SipHasher13 h;
  h.write(text);
  // 0xFF occurs nowhere in UTF-8, so it marks the end unambiguously.
  h.write_u8(0xff);
  return static_cast<std::int64_t>(h.finish());
}

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  Fnv1a64 h;
  h.update(bytes);
  return h.value();
}

}  // namespace kelvo::hash
