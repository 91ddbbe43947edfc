#pragma once
// Large buffers that are written once from start to end (a whole file read in, a whole
// decoded track) spend most of their first pass in page faults: one per 4 KiB. Advising the
// kernel to back them with 2 MiB pages (transparent huge pages in "madvise" mode) takes one
// fault per 2 MiB instead. Advice only: refused or unsupported, nothing changes.
#include <cstddef>

namespace kelvo::huge_pages {

// Buffers below this are left alone: their faults cost little and a huge page would sit
// mostly unused.
inline constexpr std::size_t kWorthIt = std::size_t{8} << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes), before they are first touched.
void advise(void* data, std::size_t bytes) noexcept;

}  // namespace kelvo::huge_pages
