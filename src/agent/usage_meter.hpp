#pragma once
// Shared usage counters: the cost and token count of model messages, in total and broken
// down by a three-part key.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::agent {

// One (cost, tokens) pair of counters.
struct UsageTotals {
  std::uint64_t cost_micro_usd = 0;
  std::uint32_t tokens = 0;

  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// What a sample is filed under, e.g. (provider, model, session).
struct UsageKey {
  std::string first;
  std::string second;
  std::string third;
};

// One sample.
struct UsageRecord {
  std::optional<UsageKey> key;
  std::uint64_t cost_micro_usd = 0;
  std::uint32_t tokens = 0;
};

// A consistent copy of every counter of a meter.
struct UsageSnapshot {
  // Keyed "{first}/{second}/{third}".
  std::map<std::string, UsageTotals> by_key;
  std::map<std::string, UsageTotals> by_first;
  std::map<std::string, UsageTotals> by_second;
  std::uint64_t total_cost_micro_usd = 0;
  std::uint32_t tokens_total = 0;
};

// Copies of a meter share its counters. Safe from any thread; the lock is held only for
// the updates of one record and never across a wait. The money total saturates at the
// largest value; every other sum (the token total, the per-key tallies) wraps around.
class UsageMeter {
 public:
  UsageMeter();

  // Adds the sample to the totals and, when it has a key, to its entries in the three
  // maps, creating them at (0, 0) first. Cannot fail.
  void record(const UsageRecord& sample) noexcept;

  UsageSnapshot snapshot() const;
  std::uint64_t total_cost_micro_usd() const;
  std::uint32_t tokens_total() const;

  // Whether two meters share their counters.
  friend bool operator==(const UsageMeter& a, const UsageMeter& b) noexcept { return a.shared_ == b.shared_; }

 private:
  struct Shared {
    mutable std::mutex mutex;
    UsageSnapshot counters;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvo::agent
