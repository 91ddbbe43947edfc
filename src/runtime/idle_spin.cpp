#include "runtime/idle_spin.hpp"

#include <sched.h>

#include <atomic>

#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"

namespace kelvo::runtime::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> spinning{false};
std::atomic<Clock::rep> no_spin_until{0};

// A thread that spun in the parent at the fork (held there by the fork's quiet point) is not in
// the child, which would otherwise never spin.
void forget_spinner() { spinning.store(false, std::memory_order_relaxed); }
[[maybe_unused]] const bool forgotten_in_children = (on_fork_child(&forget_spinner), true);

}  // namespace

bool begin_spin() noexcept {
  if (Clock::now().time_since_epoch().count() < no_spin_until.load(std::memory_order_relaxed)) return false;
  return !spinning.exchange(true, std::memory_order_acquire);
}

void end_spin() noexcept { spinning.store(false, std::memory_order_release); }

bool offer_processor() noexcept {
  const auto before = Clock::now();
  sched_yield();
  const auto after = Clock::now();
  if (after - before < kSpinYieldTaken) return true;
  no_spin_until.store((after + kSpinBackoff).time_since_epoch().count(), std::memory_order_relaxed);
  return false;
}

}  // namespace kelvo::runtime::detail
