#include "core/fresh_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace kelvo::pages {

void map_in(void* p, std::size_t n) noexcept {
  if (n == 0) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
  // Every page that holds a byte of the buffer lies in the buffer's own writable mapping, and
  // populating leaves what a page holds as it is, so the rounding outwards touches nothing else.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace kelvo::pages
