#pragma once
// Spinning for an answer due within microseconds, only where it pays. A thread that sleeps
// until another answers costs a wake-up, tens of microseconds on an idle machine; a thread
// that spins instead pays nothing while a processor would sit idle anyway, but on a busy
// machine it takes a time slice from someone else and then waits for one itself. So a spin:
// - runs only while no other thread of the process spins (one spinner at a time);
// - offers its processor at every turn (sched_yield), and stops at once when the offer was
//   taken (the yield came back late: another thread wanted this processor); the process then
//   spins no more for kSpinBackoff, and sleeps instead;
// - stops at its bound, or as soon as `done()` says so.
#include <chrono>

namespace kelvo::runtime {

// Spins until `done()` or until `bound` has passed, under the rules above; gives done()'s last
// answer. Where spinning is not allowed now, it only asks done() once.
template <class Done>
bool spin_while_idle(std::chrono::microseconds bound, Done done);

namespace detail {
// One spinner at a time, and none while the machine was found busy lately: true when this
// thread may spin now (it must call end_spin afterwards).
bool begin_spin() noexcept;
void end_spin() noexcept;
// Offers the processor; false when another thread took it (the spin must stop).
bool offer_processor() noexcept;
}  // namespace detail

template <class Done>
bool spin_while_idle(std::chrono::microseconds bound, Done done) {
  if (done()) return true;
  if (!detail::begin_spin()) return false;
  struct End {
    ~End() { detail::end_spin(); }
  } end;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (!detail::offer_processor()) return done();
    if (done()) return true;
  }
  return false;
}

}  // namespace kelvo::runtime
