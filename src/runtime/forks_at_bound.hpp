#pragma once
// Whether forks found the engine quiet (for tests): a fork that waited the whole bound
// (kForkQuietBound) went ahead with some engine thread still busy, as on a machine so loaded
// that the thread got no processor for that long. What such a child inherits proves nothing
// about the quiet point.
#include <cstdint>

namespace kelvo::runtime {

// How many forks of this process went ahead at the bound, without every engine thread quiet
// or held.
std::uint64_t forks_at_the_bound() noexcept;

}  // namespace kelvo::runtime
