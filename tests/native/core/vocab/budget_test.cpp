/*
 * Checks the token, time, money and iteration budgets and the default set that combines them.
 * Consuming either takes the full amount or fails with a Budget error naming the resource and
 * leaves the budget as it was. Token budgets can also reserve, release and split, and the tests
 * follow how amounts move between remaining and reserved.
 */
#include "core/budget.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

void expect_budget_error(const Result<void>& result, std::string_view resource) {
  // Fatal, since error() may be read just when the result holds no value.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Budget);
  EXPECT_EQ(result.error().message(), resource);
  EXPECT_EQ(result.error().display(), "budget exceeded: " + std::string(resource));
}

TEST(TokenBudget, NewHoldsTheTotalWithNothingReserved) {
  const TokenBudget b(4294967295u);
  EXPECT_EQ(b.remaining, 4294967295u);
  EXPECT_EQ(b.reserved, 0u);
}

TEST(TokenBudget, ConsumeUpToRemainingThenFailsWithoutChange) {
  TokenBudget b(100);
  // Both ends of the range are allowed: zero, and exactly what remains. Zero still succeeds once
  // the budget is empty.
  ASSERT_TRUE(b.consume(0));
  ASSERT_TRUE(b.consume(100));
  EXPECT_EQ(b.remaining, 0u);
  expect_budget_error(b.consume(1), "tokens");
  EXPECT_EQ(b, TokenBudget(0));
  EXPECT_TRUE(b.consume(0));
}

TEST(TokenBudget, ConsumeLooksAtRemainingOnlyAndLeavesReserved) {
  TokenBudget b(100);
  // Reserving moves 30 tokens out of remaining, so consuming 71 fails below although the budget
  // began with 100.
  ASSERT_TRUE(b.reserve(30));
  EXPECT_EQ(b.remaining, 70u);
  EXPECT_EQ(b.reserved, 30u);
  expect_budget_error(b.consume(71), "tokens");
  EXPECT_EQ(b.remaining, 70u);
  ASSERT_TRUE(b.consume(70));
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(b.reserved, 30u);
}

TEST(TokenBudget, ReserveBeyondRemainingFailsWithoutChange) {
  TokenBudget b(10);
  ASSERT_TRUE(b.reserve(4));
  // After the first call 6 tokens remain. A request for 7 is refused as a whole rather than
  // granted in part.
  expect_budget_error(b.reserve(7), "tokens");
  EXPECT_EQ(b.remaining, 6u);
  EXPECT_EQ(b.reserved, 4u);
}

TEST(TokenBudget, ReleaseGivesBackAtMostWhatIsReserved) {
  TokenBudget b(100);
  ASSERT_TRUE(b.reserve(10));
  // Capped at the 10 reserved tokens, so remaining returns to 100 and not to 115.
  b.release(25);
  EXPECT_EQ(b.remaining, 100u);
  EXPECT_EQ(b.reserved, 0u);
  b.release(5);  // nothing reserved: no change
  EXPECT_EQ(b, TokenBudget(100));

  ASSERT_TRUE(b.reserve(40));
  // Moves 15 back: remaining goes from 60 to 75 and reserved from 40 to 25.
  b.release(15);
  EXPECT_EQ(b.remaining, 75u);
  EXPECT_EQ(b.reserved, 25u);
}

TEST(TokenBudget, SplitSharesRemainingEvenlyAndLosesTheRest) {
  const TokenBudget b(8000);
  // 8000 / 3 = 2666, so the parts hold 7998 tokens and the other 2 are in none of them. Splitting
  // deducts nothing from the budget itself, which still holds 8000 afterwards.
  const auto parts = b.split(3);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& part : parts) {
    EXPECT_EQ(part.remaining, 2666u);
    EXPECT_EQ(part.reserved, 0u);
  }
  EXPECT_EQ(b.remaining, 8000u);
}

TEST(TokenBudget, SplitEdgeCases) {
  TokenBudget b(100);
  ASSERT_TRUE(b.reserve(10));
  // Zero parts must give an empty list without reaching a division by zero.
  EXPECT_TRUE(b.split(0).empty());

  // Only remaining is shared out; the reserved tokens stay with the split budget.
  const auto one = b.split(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], TokenBudget(90));

  // 90 / 1000 rounds down to 0, yet the requested number of parts is still returned, each of them
  // empty.
  const auto many = b.split(1000);
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.front(), TokenBudget(0));

  EXPECT_EQ(b.remaining, 90u);
  EXPECT_EQ(b.reserved, 10u);
}

TEST(TokenBudget, SplitPartsAreIndependent) {
  auto parts = TokenBudget(10).split(2);
  ASSERT_TRUE(parts[0].consume(5));
  EXPECT_EQ(parts[0].remaining, 0u);
  EXPECT_EQ(parts[1].remaining, 5u);
}

TEST(TimeBudget, ConsumeFitsWholeOrFailsWhole) {
  TimeBudget zero(0);
  EXPECT_TRUE(zero.consume_ms(0));

  TimeBudget b(10);
  expect_budget_error(b.consume_ms(11), "time");
  EXPECT_EQ(b.remaining_ms, 10u);
  ASSERT_TRUE(b.consume_ms(10));
  EXPECT_EQ(b.remaining_ms, 0u);

  TimeBudget big(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(big.consume_ms(1));
  // The full unsigned 64-bit range must work, so the amount cannot pass through a signed type or a
  // double on the way.
  EXPECT_EQ(big.remaining_ms, std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST(MoneyBudget, FromUsdTruncatesAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double usd;
    std::uint64_t micro;
  };
  // Dollars are multiplied by a million and cut towards zero, so 0.0000015 becomes 1.5 and then 1.
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so those inputs
  // have to be caught before the cast: NaN and negatives give 0, too large values give the
  // maximum.
  const Case cases[] = {
      {1.0, 1'000'000},
      {0.0000015, 1},
      {2.01, 2'009'999},  // the product is just below 2,010,000
      {1.1, 1'100'000},
      {1.5, 1'500'000},
      {0.0, 0},
      {-0.0, 0},
      {-1.0, 0},
      {-0.0000001, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {1e300, kMax},
      {18446744073709.551616, kMax},  // x 1e6 rounds to 2^64
      {1.8e13, 18'000'000'000'000'000'000u},  // above 2^63: no signed detour
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoneyBudget::from_usd(c.usd).remaining_micro_usd, c.micro) << "usd " << c.usd;
  }
}

TEST(MoneyBudget, RemainingUsdAndConsume) {
  MoneyBudget b = MoneyBudget::from_usd(0.5);
  EXPECT_DOUBLE_EQ(b.remaining_usd(), 0.5);
  ASSERT_TRUE(b.consume_micro(500'000));
  // Exact comparison works here because zero has no rounding error; 1.5 below is exact in binary
  // as well.
  EXPECT_EQ(b.remaining_usd(), 0.0);
  expect_budget_error(b.consume_micro(1), "money");
  EXPECT_EQ(b.remaining_micro_usd, 0u);
  EXPECT_EQ(MoneyBudget::from_micro(1'500'000).remaining_usd(), 1.5);
}

TEST(IterationBudget, ConsumeOneUntilEmpty) {
  IterationBudget b(2);
  EXPECT_TRUE(b.consume_one());
  EXPECT_TRUE(b.consume_one());
  expect_budget_error(b.consume_one(), "iterations");
  EXPECT_EQ(b.remaining, 0u);
  // A budget that starts at zero must fail on the first call instead of wrapping below zero.
  IterationBudget zero(0);
  expect_budget_error(zero.consume_one(), "iterations");
}

TEST(AgentBudgets, DefaultsAreTheDocumentedAmounts) {
  const AgentBudgets d = AgentBudgets::defaults();
  EXPECT_EQ(d.tokens.remaining, 8000u);
  EXPECT_EQ(d.tokens.reserved, 0u);
  EXPECT_EQ(d.time.remaining_ms, 60000u);
  EXPECT_EQ(d.money.remaining_micro_usd, 1'000'000u);
  EXPECT_EQ(d.iterations.remaining, 8u);
  // A default-constructed value and defaults() must stay equal, so a change to one amount has to
  // reach both.
  EXPECT_EQ(AgentBudgets{}, d);
}

}  // namespace
}  // namespace kelvo
