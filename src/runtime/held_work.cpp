/*
 * Hands on what the calling thread holds for others: registered hooks run first, then deferred
 * steps are posted to their executors, then the lane is given up.
 */
#include "runtime/held_work.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "runtime/lane.hpp"
#include "runtime/locals_executor.hpp"

namespace kelvo::runtime {
namespace {

// Filled once per kind and never emptied: read without a lock.
std::array<std::atomic<HandOff>, 8> hand_offs{};
std::atomic<std::size_t> hand_off_count{0};

}  // namespace

void on_hand_off(HandOff fn) {
  // The slot is claimed before it is filled; a reader in between sees null and skips it.
  const std::size_t i = hand_off_count.fetch_add(1, std::memory_order_acq_rel);
  if (i >= hand_offs.size()) {
    std::fprintf(stderr, "kelvo runtime: too many kinds of held work\n");
    std::abort();
  }
  hand_offs[i].store(fn, std::memory_order_release);
}

void hand_off_held_work() {
  // A ninth registration raises the count to 9 before it aborts, so the loop is capped at the 8
  // slots.
  const std::size_t n = std::min(hand_off_count.load(std::memory_order_acquire), hand_offs.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (HandOff fn = hand_offs[i].load(std::memory_order_acquire)) fn();
  }
  detail::hand_off_deferred_steps();
  Lane::give_up_here();
}

namespace detail {

void hand_off_deferred_steps() {
  for (HeldSteps* held = tl_held_steps; held != nullptr; held = held->outer) {
    // Swapped out before posting, so a second call finds this scope's list empty.
    DeferredSteps steps;
    steps.swap(*held->steps);
    for (DeferredStep& step : steps) boost::asio::post(step.ex, std::move(step.job));
  }
}

}  // namespace detail
}  // namespace kelvo::runtime
