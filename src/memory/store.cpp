/*
 * Holds the store interfaces' out-of-line destructors and the namespace prefix test.
 */
#include "memory/long_store.hpp"
#include "memory/store.hpp"

namespace kelvo::memory {

MemoryStore::~MemoryStore() = default;
LongStore::~LongStore() = default;

bool Namespace::is_prefix_of(const Namespace& other) const noexcept {
  // Also keeps the loop's index inside other.parts: {a, b} against {a} stops here.
  if (parts.size() > other.parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != other.parts[i]) return false;
  }
  return true;
}

}  // namespace kelvo::memory
