#include "runtime/fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace kelvo::runtime {
namespace {

std::atomic<std::uint64_t> generation{0};

// The handlers are ours to run, not the C library's: it leaves out of a fork every handler
// registered while that fork's prepare handlers run, and a component's first object (which
// registers its kind's reset) is often made just then, by an engine thread going on with its task
// while the forking thread waits for the quiet point. That object's state would reach the child as
// the parent left it: a guest lane held by a thread the child does not have, the parent's calls
// queued in it, and the child's own call waiting behind them for ever. So the C library gets three
// handlers of ours when the library is loaded, before any thread of ours exists, and they run the
// list below.
//
// The list only grows, without a lock: an entry is claimed, filled, then counted as filled in the
// order claimed, so that a fork at any moment sees a whole prefix (an entry under way is left
// out, as it would be had it come a moment later).
constexpr std::size_t kEntries = 64;

struct Entry {
  std::atomic<void (*)()> prepare{nullptr};
  std::atomic<void (*)()> parent{nullptr};
  std::atomic<void (*)()> child{nullptr};
};

std::array<Entry, kEntries> entries;
std::atomic<std::size_t> claimed{0};
std::atomic<std::size_t> filled{0};

// The entries whose prepare the fork under way on this thread ran: theirs are the parent
// handlers to run after it.
thread_local std::size_t prepared = 0;

void run_prepares() {
  prepared = filled.load(std::memory_order_acquire);
  for (std::size_t i = prepared; i > 0; --i) {
    if (auto fn = entries[i - 1].prepare.load(std::memory_order_relaxed)) fn();
  }
}

void run_parents() {
  for (std::size_t i = 0; i < prepared; ++i) {
    if (auto fn = entries[i].parent.load(std::memory_order_relaxed)) fn();
  }
}

void run_children() {
  generation.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = filled.load(std::memory_order_acquire);
  // An entry claimed by a thread the child does not have is never filled here: the next one
  // registered in the child would wait for it for ever.
  claimed.store(n, std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto fn = entries[i].child.load(std::memory_order_relaxed)) fn();
  }
}

[[maybe_unused]] const bool dispatching = [] {
  if (pthread_atfork(&run_prepares, &run_parents, &run_children) != 0) {
    std::fprintf(stderr, "kelvo: could not register the fork handlers\n");
    std::abort();
  }
  return true;
}();

}  // namespace

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  const std::size_t i = claimed.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kEntries) {
    // A fixed number of kinds of state register, once each: more means a kind registers per
    // object, which is a fault of ours.
    std::fprintf(stderr, "kelvo: more than %zu fork handlers registered\n", kEntries);
    std::abort();
  }
  entries[i].prepare.store(prepare, std::memory_order_relaxed);
  entries[i].parent.store(parent, std::memory_order_relaxed);
  entries[i].child.store(child, std::memory_order_relaxed);
  std::size_t before = i;
  while (!filled.compare_exchange_weak(before, i + 1, std::memory_order_acq_rel)) before = i;
}

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace kelvo::runtime
