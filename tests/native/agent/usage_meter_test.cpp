/*
 * Checks how a usage meter adds up cost and token samples and how its snapshot breaks them down by
 * key. The tests build records with the two helpers below, feed them to a meter, then read the
 * totals from a snapshot or from the accessors. Two overflow rules are kept apart: the overall
 * cost stops at the largest value, while the token total and the per-key tallies wrap. Copies of a
 * meter write to the same counters, and the thread test relies on that.
 */
#include "agent/usage_meter.hpp"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::agent {
namespace {

UsageRecord sample(std::uint64_t cost, std::uint32_t tokens) {
  UsageRecord r;
  r.cost_micro_usd = cost;
  r.tokens = tokens;
  return r;
}

UsageRecord keyed(std::string first, std::string second, std::string third, std::uint64_t cost, std::uint32_t tokens) {
  UsageRecord r = sample(cost, tokens);
  r.key = UsageKey{std::move(first), std::move(second), std::move(third)};
  return r;
}

TEST(UsageMeter, ASampleWithoutAKeyChangesOnlyTheTotals) {
  UsageMeter meter;
  meter.record(sample(1500, 42));
  const auto snap = meter.snapshot();
  EXPECT_EQ(snap.total_cost_micro_usd, 1500u);
  EXPECT_EQ(snap.tokens_total, 42u);
  EXPECT_TRUE(snap.by_key.empty());
  EXPECT_TRUE(snap.by_first.empty());
  EXPECT_TRUE(snap.by_second.empty());
}

TEST(UsageMeter, KeyedSamplesAreBrokenDownByFullKeyFirstAndSecondPart) {
  UsageMeter meter;
  meter.record(keyed("p", "m", "s1", 10, 1));
  meter.record(keyed("p", "m", "s2", 20, 2));
  meter.record(keyed("q", "m", "s1", 100, 10));
  const auto snap = meter.snapshot();
  // The full key is the three parts joined with slashes. The second part is tallied across
  // different first parts, so "m" collects 10 + 20 + 100 = 130 from both "p" and "q".
  EXPECT_EQ(snap.by_key, (std::map<std::string, UsageTotals>{
                             {"p/m/s1", {10, 1}}, {"p/m/s2", {20, 2}}, {"q/m/s1", {100, 10}}}));
  EXPECT_EQ(snap.by_first, (std::map<std::string, UsageTotals>{{"p", {30, 3}}, {"q", {100, 10}}}));
  EXPECT_EQ(snap.by_second, (std::map<std::string, UsageTotals>{{"m", {130, 13}}}));
  EXPECT_EQ(snap.total_cost_micro_usd, 130u);
  EXPECT_EQ(snap.tokens_total, 13u);
}

TEST(UsageMeter, CopiesShareTheCounters) {
  UsageMeter meter;
  UsageMeter copy = meter;
  copy.record(sample(7, 3));
  EXPECT_EQ(meter.total_cost_micro_usd(), 7u);
  EXPECT_EQ(meter.tokens_total(), 3u);
  EXPECT_TRUE(meter == copy);
  EXPECT_FALSE(meter == UsageMeter());
}

TEST(UsageMeter, TheMoneyTotalStopsAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // In the fourth case kMax / 2 + 1 is 2^63, so the sum is 2^64 and a wrapping counter would show
  // 0 instead of kMax.
  struct Case {
    std::uint64_t spent, more, total;
  } cases[] = {
      {kMax - 5, 3, kMax - 2},       // below the top: an ordinary sum
      {kMax - 1, 1, kMax},           // reaching the top exactly
      {kMax, 1, kMax},               // one more micro-dollar past it
      {kMax / 2 + 1, kMax / 2 + 1, kMax},
      {kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    UsageMeter meter;
    meter.record(sample(c.spent, 0));
    meter.record(sample(c.more, 0));
    EXPECT_EQ(meter.total_cost_micro_usd(), c.total) << c.spent << " + " << c.more;
  }
}

TEST(UsageMeter, TokensAndPerKeyTalliesStillWrapAround) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  UsageMeter meter;
  meter.record(keyed("p", "m", "s", kMax, std::numeric_limits<std::uint32_t>::max()));
  // In 64 bits kMax + 2 wraps to 1, and in 32 bits 4294967295 + 2 does too, hence the ones below.
  meter.record(keyed("p", "m", "s", 2, 2));
  const auto snap = meter.snapshot();
  EXPECT_EQ(snap.total_cost_micro_usd, kMax);
  EXPECT_EQ(snap.tokens_total, 1u);
  EXPECT_EQ(snap.by_key.at("p/m/s"), (UsageTotals{1, 1}));
  EXPECT_EQ(snap.by_first.at("p"), (UsageTotals{1, 1}));
  EXPECT_EQ(snap.by_second.at("m"), (UsageTotals{1, 1}));
}

TEST(UsageMeter, RecordsFromManyThreadsAreAllCounted) {
  UsageMeter meter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The meter is captured by value, so every thread records through its own copy into the shared
    // counters; mutable makes that copy non-const.
    threads.emplace_back([meter]() mutable {
      for (int i = 0; i < 1000; ++i) meter.record(keyed("p", "m", "s", 1, 1));
    });
  }
  // Joining first ensures that all 4 * 1000 records are in before the snapshot is taken.
  for (auto& t : threads) t.join();
  const auto snap = meter.snapshot();
  EXPECT_EQ(snap.total_cost_micro_usd, 4000u);
  EXPECT_EQ(snap.by_key.at("p/m/s"), (UsageTotals{4000, 4000}));
}

}  // namespace
}  // namespace kelvo::agent
