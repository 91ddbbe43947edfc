/*
 * Reads the clocks and writes points in time as UTC text, with integer arithmetic alone. The
 * millisecond and time_point entry points split their input into floored seconds and a
 * non-negative remainder, then hand both to the secs/nanos overload of rfc3339, which gets its
 * date from civil_from_days.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace kelvo::time {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(std::int64_t days) {
  // Counts days from 0000-03-01, so a leap day falls at the end of its computed year. For
  // 1970-01-01: 719468 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1,
  // year 1970.
  days += 719468;
  // Division truncates toward zero, so negative counts are shifted first; doe then stays within
  // 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // floor_div(-1, 1000) is -1, not 0, which leaves callers a remainder of 999.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  const auto total = static_cast<std::uint64_t>(ns);
  return total / 1'000'000'000 * 1000 + total % 1'000'000'000 / 1'000'000;
}

std::uint64_t elapsed_ms(MonotonicClock::time_point start) {
  const auto elapsed = MonotonicClock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string rfc3339(std::int64_t secs, std::uint32_t nanos, UtcSuffix suffix) {
  // Carry before the day split, so a carried second can still roll over midnight.
  secs += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t in_day = secs - days * 86400;
  const Civil date = civil_from_days(days);
  std::string out;
  // The sign is written apart because a width of 4 would count it: -5 must give "-0005", not
  // "-005".
  if (date.year < 0) {
    out = fmt::format("-{:04}", -date.year);
  } else {
    out = fmt::format("{:04}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::string rfc3339_from_ms(std::int64_t ms, UtcSuffix suffix) {
  const std::int64_t secs = floor_div(ms, 1000);
  // For ms = -1, secs is -1 and millis 999: 1969-12-31T23:59:59.999Z.
  const auto millis = static_cast<std::uint32_t>(ms - secs * 1000);
  return rfc3339(secs, millis * 1'000'000, suffix);
}

std::string rfc3339(std::chrono::system_clock::time_point at, UtcSuffix suffix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return rfc3339(secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000), suffix);
}

}  // namespace kelvo::time
