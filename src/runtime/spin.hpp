#pragma once
// Bounded spinning: a thread that expects another to answer within microseconds looks for
// the answer for at most a fixed time instead of sleeping, which would cost a wake-up of tens
// of microseconds on these machines. Every use states its bound; nothing spins unbounded.
#include <chrono>

#include <sched.h>

namespace kelvo::runtime {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One look's pause. The CPU is offered to whatever else waits for it there at every look: a
// thread this one has just woken (the reader of a socket it wrote to, the loop's thread) is
// often queued on this very CPU, and would otherwise wait for the spin to end.
inline void spin_pause() noexcept {
  for (int i = 0; i < 16; ++i) cpu_relax();
  sched_yield();
}

// Spins until `done()` or until `bound` has passed; gives done()'s last answer.
template <class Done>
bool spin_for(std::chrono::microseconds bound, Done done) {
  if (done()) return true;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    spin_pause();
    if (done()) return true;
  }
  return false;
}

}  // namespace kelvo::runtime
