#pragma once
// Fresh memory that is about to be written whole (a file read at once, a decoded track) takes
// one page fault per page on its first write, and in a virtual machine each such fault costs
// more than zeroing the page does. Mapping the pages in ahead of the writes, many in one call,
// leaves the kernel's zeroing and nothing else.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelvo::pages {

// Maps in, writable, every page that holds a byte of [p, p + n), without changing a byte. Only
// advice: on a kernel without it, or when it fails, the writes fault the pages in as before.
void map_in(void* p, std::size_t n) noexcept;

// What map_in takes at a time ahead of the writes: far fewer calls than pages, and little
// enough that what the kernel just zeroed is still in cache when it is written.
inline constexpr std::size_t kStepBytes = std::size_t{1} << 20;

// Keeps a vector's capacity mapped in a step ahead of its size, for a vector reserved once and
// then grown within that capacity a block at a time.
class AheadOfWrites {
 public:
  // Before `v` grows by `n` elements.
  template <class T>
  void before_growth(std::vector<T>& v, std::size_t n) noexcept {
    const std::size_t end = v.size() + n;
    if (end <= ahead_ || end > v.capacity() || v.capacity() * sizeof(T) < kStepBytes) return;
    const std::size_t from = std::max(ahead_, v.size());
    const std::size_t upto = std::min(v.capacity(), end + kStepBytes / sizeof(T));
    map_in(v.data() + from, (upto - from) * sizeof(T));
    ahead_ = upto;
  }

 private:
  std::size_t ahead_ = 0;
};

}  // namespace kelvo::pages
