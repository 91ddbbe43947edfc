#pragma once
// Spreading one piece of synchronous, CPU-bound work over a runtime's idle worker threads.
//
// The work is cut into parts numbered 0 .. parts-1. The calling thread and up to `helpers`
// workers of the runtime take parts from one shared counter, the next untaken part each
// time, until none is left; run_parts returns when every part has run. Within one slot
// (the caller is slot 0, helper h is slot h + 1) parts are taken in increasing order, and a
// slot runs on one thread at a time, so per-slot state needs no lock.
//
// The caller never waits for a helper to start: it takes parts itself from the first one
// on, so the call finishes even when every worker is busy elsewhere (or is the caller
// itself) — a helper that starts late finds nothing left and leaves. The caller waits only
// for the parts that helpers have already begun, each at most one part's time.
//
//   run_parts(rt, helpers, chunks, [&](std::size_t part, std::size_t slot) noexcept {
//     score(chunk[part], scratch[slot]);
//   });
//
// `body` must not throw and must not block on anything the runtime's tasks provide: it runs
// on runtime worker threads, possibly while the caller, itself a worker, waits for it.
#include <cstddef>
#include <type_traits>

namespace kelvo::runtime {

class Runtime;

using PartFn = void (*)(void* ctx, std::size_t part, std::size_t slot) noexcept;

// The type-erased form of run_parts below.
void run_parts_erased(Runtime& rt, std::size_t helpers, std::size_t parts, PartFn fn, void* ctx);

template <class Body>
void run_parts(Runtime& rt, std::size_t helpers, std::size_t parts, Body&& body) {
  static_assert(std::is_nothrow_invocable_v<Body&, std::size_t, std::size_t>, "a part body must be noexcept");
  using B = std::remove_reference_t<Body>;
  run_parts_erased(
      rt, helpers, parts,
      [](void* ctx, std::size_t part, std::size_t slot) noexcept { (*static_cast<B*>(ctx))(part, slot); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// How many threads this process may run on (its CPU affinity), at least 1.
std::size_t usable_cpus() noexcept;

}  // namespace kelvo::runtime
