/*
 * Checks RFC 3339 formatting, the clock helpers and UUID text. Formatting is compared with fixed
 * instants, including leap days and times before 1970. The clocks are checked by bounds, since
 * their values change from run to run. Random UUIDs are checked for shape and for being distinct,
 * and a fixed byte array shows the order in which bytes are printed.
 */
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace kelvo {
namespace {

using time::UtcSuffix;

TEST(Rfc3339, FractionUsesTheFewestOf369Digits) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* z;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 250'000'000 ns prints
  // .250, 250'500'000 needs .250500, and 1 ns needs all nine.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1772356502, 250'000'000, "2026-03-01T09:15:02.250Z"},
      {1772356502, 250'500'000, "2026-03-01T09:15:02.250500Z"},
      {1772356502, 1'000, "2026-03-01T09:15:02.000001Z"},
      {1772356502, 1, "2026-03-01T09:15:02.000000001Z"},
      {1772356502, 123'456'789, "2026-03-01T09:15:02.123456789Z"},
      {1772356502, 100'000'000, "2026-03-01T09:15:02.100Z"},
      {1709251199, 0, "2024-02-29T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {951868800, 0, "2000-03-01T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-2208988800, 0, "1900-01-01T00:00:00Z"},
      {0, 1'500'000'000, "1970-01-01T00:00:01.500Z"},  // nanos carry
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time::rfc3339(c.secs, c.nanos), c.z);
    std::string plus = c.z;
    // The second expected text differs from the first just in its suffix, so one table covers both
    // forms.
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(time::rfc3339(c.secs, c.nanos, UtcSuffix::PlusZero), plus);
  }
}

TEST(Rfc3339, FromMillisecondsAndTimePoints) {
  EXPECT_EQ(time::rfc3339_from_ms(1772356502250), "2026-03-01T09:15:02.250Z");
  EXPECT_EQ(time::rfc3339_from_ms(1772356502000, UtcSuffix::PlusZero), "2026-03-01T09:15:02+00:00");
  // The split into seconds must round down: -1 ms is second -1 plus 999 ms, not second 0 with a
  // negative fraction.
  EXPECT_EQ(time::rfc3339_from_ms(-1), "1969-12-31T23:59:59.999Z");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1772356502) +
                                                        std::chrono::microseconds(250500));
  EXPECT_EQ(time::rfc3339(at), "2026-03-01T09:15:02.250500Z");
}

TEST(Clock, NowMsFollowsTheWallClock) {
  const auto ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // Reading the clock before and after brackets the tested value without a tolerance; this assumes
  // that the clock is not set back in between.
  const std::uint64_t before = ms();
  const std::uint64_t now = time::now_ms();
  const std::uint64_t after = ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Clock, ElapsedIsMonotonicAndNeverNegative) {
  const auto start = time::monotonic_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Sleeping lasts at least the time asked for but may take longer, so there is just a lower
  // bound.
  EXPECT_GE(time::elapsed_ms(start), 3u);
  // A start one hour ahead must give 0; an unsigned difference would otherwise wrap to a huge
  // number.
  EXPECT_EQ(time::elapsed_ms(time::monotonic_now() + std::chrono::hours(1)), 0u);
}

void expect_v4_shape(const std::string& u) {
  // Fatal, because the fixed positions read below need all 36 characters. It leaves just this
  // helper, and the calling test goes on.
  ASSERT_EQ(u.size(), 36u) << u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the two top variant bits are 10, which leaves the digits 8, 9, a and b.
  EXPECT_EQ(u[14], '4') << u;
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
}

TEST(Uuid, VersionFourTextShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = uuid::new_v4();
    expect_v4_shape(u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, PrefixedIdsAndByteOrder) {
  const std::string id = uuid::prefixed_id("agent-");
  // The prefix is put in front unchanged: 6 + 36 = 42 characters.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(id.substr(0, 6), "agent-");
  expect_v4_shape(id.substr(6));
  EXPECT_EQ(uuid::prefixed_id("wf-").size(), 39u);

  // Bytes are printed in array order with no swapping within groups, so 0f 8f ad 5b becomes
  // "0f8fad5b".
  const std::array<std::uint8_t, 16> bytes{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                                           0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  EXPECT_EQ(uuid::to_string(bytes), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace
}  // namespace kelvo
