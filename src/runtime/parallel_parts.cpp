#include "runtime/parallel_parts.hpp"

#include <sched.h>

#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace kelvo::runtime {
namespace {

// What the caller and its helpers share. Helpers hold it by shared_ptr, so one that starts
// after the call returned still finds its counter; it never touches `fn` or `ctx` then,
// because it finds every part taken.
struct Shared {
  std::size_t parts;
  PartFn fn;
  void* ctx;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};

  void run_part(std::size_t part, std::size_t slot) noexcept {
    fn(ctx, part, slot);
    // Release: what the part wrote is visible to the caller once it sees the count.
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) done.notify_all();
  }

  void take_parts(std::size_t slot) noexcept {
    for (;;) {
      const std::size_t part = next.fetch_add(1, std::memory_order_relaxed);
      if (part >= parts) return;
      run_part(part, slot);
    }
  }
};

}  // namespace

void run_parts_erased(Runtime& rt, std::size_t helpers, std::size_t parts, PartFn fn, void* ctx) {
  if (parts == 0) return;
  if (helpers >= parts) helpers = parts - 1;
  if (helpers == 0 || rt.is_single_threaded()) {
    for (std::size_t part = 0; part < parts; ++part) fn(ctx, part, 0);
    return;
  }
  auto shared = std::make_shared<Shared>();
  shared->parts = parts;
  shared->fn = fn;
  shared->ctx = ctx;
  // Part 0 is the caller's before any helper can start, so the caller always does a share
  // of the work itself even when helpers are quick to wake and it is slow to go on.
  shared->next.store(1, std::memory_order_relaxed);
  for (std::size_t h = 0; h < helpers; ++h) {
    boost::asio::post(rt.executor(), [shared, slot = h + 1] { shared->take_parts(slot); });
  }
  shared->run_part(0, 0);
  shared->take_parts(0);
  for (std::size_t seen = shared->done.load(std::memory_order_acquire); seen != parts;
       seen = shared->done.load(std::memory_order_acquire)) {
    shared->done.wait(seen, std::memory_order_acquire);
  }
}

std::size_t usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace kelvo::runtime
