/*
 * Builds version 4 UUIDs: sixteen random bytes are drawn, stamped with version and variant, then
 * written as hyphenated hex. The kernel is asked first, and a process-wide generator steps in when
 * that fails.
 */
#include "core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

namespace kelvo::uuid {

namespace {

bool os_random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // getrandom may deliver fewer bytes than asked, so each round continues at `got`; an
    // interrupting signal only causes a retry.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Used only when the kernel refuses random bytes (e.g. a seccomp sandbox without
// getrandom): ids must stay unique, they need not be unpredictable.
void fallback_random(std::uint8_t* out, std::size_t size) {
  static std::mutex mutex;
  // Seeded once, on the first call; later calls advance the same engine, which is why they need
  // the lock.
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{static_cast<std::uint64_t>(device()), static_cast<std::uint64_t>(device()),
                       static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seed);
  }();
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = engine();
    // Each 64-bit word yields up to eight bytes, lowest first.
    for (std::size_t k = i; k < size && k < i + 8; ++k, word >>= 8) out[k] = static_cast<std::uint8_t>(word);
  }
}

}  // namespace

std::array<std::uint8_t, 16> new_v4_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  // The fallback refills the whole buffer, including bytes already obtained.
  if (!os_random(bytes.data(), bytes.size())) fallback_random(bytes.data(), bytes.size());
  // Keeps the low four bits: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Keeps the low six bits: 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string to_string(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string new_v4() { return to_string(new_v4_bytes()); }

std::string prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out += new_v4();
  return out;
}

}  // namespace kelvo::uuid
