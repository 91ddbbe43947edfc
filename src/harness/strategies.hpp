#pragma once
// The two strategies a harness runs under, and the native ones.
//
// Both are held by std::shared_ptr and may serve several runs, also at once; the state is
// lent for the duration of one call and must not be kept beyond it. A strategy may fail:
// a failing step or termination check ends the run with that error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "callable/callable.hpp"
#include "core/error.hpp"
#include "harness/state.hpp"
#include "harness/step_outcome.hpp"
#include "harness/termination_key.hpp"
#include "runtime/task.hpp"

namespace kelvo::harness {

// A termination strategy's answer: go on, or stop for a reason (a short fixed text such as
// "iteration_cap", reported in the run's last event).
struct Verdict {
  std::optional<std::string> reason;

  static Verdict keep_going() { return Verdict{}; }
  static Verdict stop(std::string reason) { return Verdict{std::move(reason)}; }
  bool stops() const noexcept { return reason.has_value(); }

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

class LoopStrategy {
 public:
  virtual ~LoopStrategy();
  // One step on the state, whose iteration has already been incremented.
  virtual Task<Result<StepOutcome>> step(const HarnessState& state) = 0;
};

class TerminationStrategy {
 public:
  virtual ~TerminationStrategy();
  // Asked before every step. Implementations that call out may wait here (for another
  // thread, a lock or a coroutine), so the check is asynchronous.
  virtual Task<Result<Verdict>> should_terminate(const HarnessState& state) = 0;
};

using LoopStrategyPtr = std::shared_ptr<LoopStrategy>;
using TerminationStrategyPtr = std::shared_ptr<TerminationStrategy>;

// Stops with "iteration_cap" once the iteration reaches the cap: a cap of N allows exactly
// N steps, a cap of 0 none. Keeps no state.
class IterationCapTermination final : public TerminationStrategy {
 public:
  explicit IterationCapTermination(std::uint64_t cap) : cap_(cap) {}
  Task<Result<Verdict>> should_terminate(const HarnessState& state) override;
  Verdict verdict(const HarnessState& state) const;
  std::uint64_t cap() const noexcept { return cap_; }

 private:
  std::uint64_t cap_;
};


// Each step calls the callable with a copy of the working memory and a fresh context: no
// agent id, empty trace, the state's remaining tokens, 3,600,000 ms, 1,000,000,000 micro-USD
// and the state's iteration (saturated to 32 bits) as its iterations. An object holding
// "done" finishes with the value under it (label "callable_done"); any other value
// continues as the new working memory (label "callable_step"). A call error fails the step
// unchanged.
class CallableLoopStrategy final : public LoopStrategy {
 public:
  explicit CallableLoopStrategy(callable::CallablePtr callable) : callable_(std::move(callable)) {}
  Task<Result<StepOutcome>> step(const HarnessState& state) override;
  const callable::CallablePtr& callable() const noexcept { return callable_; }

 private:
  callable::CallablePtr callable_;
};

}  // namespace kelvo::harness
