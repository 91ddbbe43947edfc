#include "agent/usage_meter.hpp"

#include <fmt/format.h>

#include <limits>

namespace kelvo::agent {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

void add(UsageTotals& totals, const UsageRecord& sample) noexcept {
  totals.cost_micro_usd += sample.cost_micro_usd;
  totals.tokens += sample.tokens;
}

}  // namespace

UsageMeter::UsageMeter() : shared_(std::make_shared<Shared>()) {}

void UsageMeter::record(const UsageRecord& sample) noexcept {
  // The key text is built before the lock is taken; allocation failure here is the only
  // way out, and the meter would rather drop the breakdown than the totals.
  std::string full_key;
  bool keyed = false;
  if (sample.key) {
    try {
      full_key = fmt::format("{}/{}/{}", sample.key->first, sample.key->second, sample.key->third);
      keyed = true;
    } catch (...) {
    }
  }
  std::lock_guard lock(shared_->mutex);
  UsageSnapshot& c = shared_->counters;
  // The money total is what cost ceilings are checked against: wrapping would turn a spent
  // meter back into an unspent one, so it stops at the largest value instead.
  c.total_cost_micro_usd = saturating_add(c.total_cost_micro_usd, sample.cost_micro_usd);
  c.tokens_total += sample.tokens;
  if (!keyed) return;
  try {
    add(c.by_key[full_key], sample);
    add(c.by_first[sample.key->first], sample);
    add(c.by_second[sample.key->second], sample);
  } catch (...) {
  }
}

UsageSnapshot UsageMeter::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters;
}

std::uint64_t UsageMeter::total_cost_micro_usd() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters.total_cost_micro_usd;
}

std::uint32_t UsageMeter::tokens_total() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counters.tokens_total;
}

}  // namespace kelvo::agent
