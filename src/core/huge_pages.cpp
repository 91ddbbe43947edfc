/*
 * Narrows a buffer to the 2 MiB pages wholly inside it and advises the kernel on those.
 */
#include "core/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace kelvo::huge_pages {

void advise(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < kWorthIt) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end down: 3 to 13 MiB becomes 4 to 12.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kelvo::huge_pages
