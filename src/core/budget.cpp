/*
 * Spends, reserves and splits the budgets of an agent run. Each spend compares the amount with
 * what remains before it subtracts, which keeps the unsigned counters from wrapping below zero.
 */
#include "core/budget.hpp"

#include <cmath>

namespace kelvo {

Result<void> TokenBudget::consume(std::uint32_t n) {
  if (remaining < n) return AgentError::budget("tokens");
  remaining -= n;
  return {};
}

Result<void> TokenBudget::reserve(std::uint32_t n) {
  if (remaining < n) return AgentError::budget("tokens");
  remaining -= n;
  reserved += n;
  return {};
}

void TokenBudget::release(std::uint32_t n) noexcept {
  // Capped so that a release cannot create tokens: with 30 reserved, release(50) gives back 30.
  const std::uint32_t m = n < reserved ? n : reserved;
  reserved -= m;
  remaining += m;
}

std::vector<TokenBudget> TokenBudget::split(std::uint32_t n) const {
  // Also guards the division below. With 100 remaining, split(3) gives three budgets of 33.
  if (n == 0) return {};
  return std::vector<TokenBudget>(n, TokenBudget(remaining / n));
}

Result<void> TimeBudget::consume_ms(std::uint64_t ms) {
  if (remaining_ms < ms) return AgentError::budget("time");
  remaining_ms -= ms;
  return {};
}

MoneyBudget MoneyBudget::from_usd(double usd) noexcept {
  const double micro = usd * 1'000'000.0;
  MoneyBudget budget;
  // 2^64 is exactly representable; anything at or above it saturates.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // NaN needs its own test because every ordered comparison with it is false; it would otherwise
  // reach the cast, which is undefined for NaN and for values out of range.
  if (std::isnan(micro) || micro <= 0.0) {
    budget.remaining_micro_usd = 0;
  } else if (micro >= kTwoTo64) {
    budget.remaining_micro_usd = UINT64_MAX;
  } else {
    budget.remaining_micro_usd = static_cast<std::uint64_t>(micro);
  }
  return budget;
}

MoneyBudget MoneyBudget::from_micro(std::uint64_t micro_usd) noexcept {
  MoneyBudget budget;
  budget.remaining_micro_usd = micro_usd;
  return budget;
}

double MoneyBudget::remaining_usd() const noexcept {
  return static_cast<double>(remaining_micro_usd) / 1'000'000.0;
}

Result<void> MoneyBudget::consume_micro(std::uint64_t micro) {
  if (remaining_micro_usd < micro) return AgentError::budget("money");
  remaining_micro_usd -= micro;
  return {};
}

Result<void> IterationBudget::consume_one() {
  if (remaining == 0) return AgentError::budget("iterations");
  remaining -= 1;
  return {};
}

}  // namespace kelvo
