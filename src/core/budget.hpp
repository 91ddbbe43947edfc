#pragma once
// The four budgets of an agent run and their bundle.
//
// A spend either fits whole or fails whole: a failing operation leaves its budget unchanged
// and answers with the Budget error naming the resource ("tokens", "time", "money",
// "iterations"). Callers that want a debit to stop at zero instead do so themselves.
// Budgets are plain values; a budget several tasks spend is copied or owned by one at a time.
#include <cstdint>
#include <vector>

#include "core/error.hpp"

namespace kelvo {

struct TokenBudget {
  // Tokens still available.
  std::uint32_t remaining = 0;
  // Tokens set aside by reserve() and not yet released.
  std::uint32_t reserved = 0;

  TokenBudget() = default;
  explicit TokenBudget(std::uint32_t total) : remaining(total) {}

  // Fails with "tokens" when n > remaining; `reserved` is not touched.
  Result<void> consume(std::uint32_t n);
  // Moves n from remaining to reserved; fails with "tokens" when n > remaining.
  Result<void> reserve(std::uint32_t n);
  // Moves min(n, reserved) back to remaining.
  void release(std::uint32_t n) noexcept;
  // n fresh budgets of remaining / n each (the remainder is lost) with nothing reserved;
  // none for n == 0. Reserved tokens are not shared out and *this is unchanged.
  std::vector<TokenBudget> split(std::uint32_t n) const;

  friend bool operator==(const TokenBudget&, const TokenBudget&) = default;
};

struct TimeBudget {
  std::uint64_t remaining_ms = 0;

  TimeBudget() = default;
  explicit TimeBudget(std::uint64_t ms) : remaining_ms(ms) {}

  // Fails with "time" when ms > remaining_ms.
  Result<void> consume_ms(std::uint64_t ms);

  friend bool operator==(const TimeBudget&, const TimeBudget&) = default;
};

struct MoneyBudget {
  // Millionths of a US dollar.
  std::uint64_t remaining_micro_usd = 0;

  MoneyBudget() = default;

  // usd × 1,000,000 in double precision, truncated toward zero and saturated: negative
  // products and NaN give 0, products at or above 2^64 give the largest u64. The truncation
  // applies to the floating-point product, so 2.01 USD holds 2,009,999 micro-USD.
  static MoneyBudget from_usd(double usd) noexcept;
  static MoneyBudget from_micro(std::uint64_t micro_usd) noexcept;

  double remaining_usd() const noexcept;
  // Fails with "money" when micro > remaining_micro_usd.
  Result<void> consume_micro(std::uint64_t micro);

  friend bool operator==(const MoneyBudget&, const MoneyBudget&) = default;
};

struct IterationBudget {
  std::uint32_t remaining = 0;

  IterationBudget() = default;
  explicit IterationBudget(std::uint32_t n) : remaining(n) {}

  // Fails with "iterations" when nothing is left.
  Result<void> consume_one();

  friend bool operator==(const IterationBudget&, const IterationBudget&) = default;
};

// One of each, in this order. A default-built bundle holds the defaults: 8000 tokens with
// none reserved, 60000 ms, 1,000,000 micro-USD (one dollar) and 8 iterations.
struct AgentBudgets {
  TokenBudget tokens{8000};
  TimeBudget time{60000};
  MoneyBudget money = MoneyBudget::from_micro(1'000'000);
  IterationBudget iterations{8};

  static AgentBudgets defaults() { return AgentBudgets{}; }

  friend bool operator==(const AgentBudgets&, const AgentBudgets&) = default;
};

}  // namespace kelvo
