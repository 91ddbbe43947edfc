#pragma once
// Clock readings and RFC 3339 timestamps.
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo::time {

// Wall-clock milliseconds since the Unix epoch: seconds × 1000 plus nanoseconds ÷ 1,000,000
// (integer division); 0 when the clock reads before the epoch.
std::uint64_t now_ms();

// Elapsed times come from the monotonic clock, never from the wall clock.
using MonotonicClock = std::chrono::steady_clock;
inline MonotonicClock::time_point monotonic_now() { return MonotonicClock::now(); }
// Whole milliseconds since `start` (0 if `start` lies in the future).
std::uint64_t elapsed_ms(MonotonicClock::time_point start);

enum class UtcSuffix {
  Z,          // 2026-03-01T09:15:02.250Z
  PlusZero,   // 2026-03-01T09:15:02.250+00:00
};

// RFC 3339 text in UTC: YYYY-MM-DDTHH:MM:SS, then a fraction only when the nanoseconds are
// not zero, written with the fewest of 3, 6 or 9 digits that hold it exactly, then the
// suffix. `secs` may be negative (before the epoch); nanos >= 1e9 carries into seconds.
std::string rfc3339(std::int64_t secs, std::uint32_t nanos, UtcSuffix suffix = UtcSuffix::Z);
// From milliseconds since the epoch (negative values lie before it).
std::string rfc3339_from_ms(std::int64_t ms, UtcSuffix suffix = UtcSuffix::Z);
std::string rfc3339(std::chrono::system_clock::time_point at, UtcSuffix suffix = UtcSuffix::Z);

}  // namespace kelvo::time
