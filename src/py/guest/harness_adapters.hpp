#pragma once
// Python objects as the loop and termination strategies of a harness.
//
// Two families serve the same two interfaces from the guest registry, and differ in what
// Python sees and how results are read:
//   by key (Harness.from_spec; kinds "loop_strategy" and "termination"): the full state
//     dict, the "kind" or record form of a step outcome, Strategy errors naming the key; a
//     termination check that fails stops the run with the reason "guest_error";
//   by factory (loop_strategy_from_factory, termination_from_factory; kinds "strategy:loop"
//     and "strategy:termination"): a smaller dict, the lenient step reading, Internal
//     errors; a termination check that fails ends the run with its error.
// Both await a coroutine their method returns, termination checks included.
#include <string>

#include "harness/strategies.hpp"
#include "py/frame/ref.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

// Which keys of the state a dict view holds, always in this order: "iteration",
// "remaining_tokens", then "working_memory" (json_to_py), then "history" (a list of dicts
// with "iteration", "outcome" and "timestamp_ms").
enum class StateView { Counters, WithWorkingMemory, Full };

// Requires the GIL; throws PyErrorSet.
Ref harness_state_to_dict(const harness::HarnessState& state, StateView view = StateView::Full);

class GuestLoopStrategyAdapter final : public harness::LoopStrategy {
 public:
  GuestLoopStrategyAdapter(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  // Strategy errors: "guest loop_strategy {key}.step() raised: {e}", "... coroutine
  // setup: {e}", "... await: {e}", "... result: {e}", "... returned invalid StepOutcome: {}".
  Task<Result<harness::StepOutcome>> step(const harness::HarnessState& state) override;

 private:
  std::string key_;
  GuestTarget target_;
};

class GuestTerminationAdapter final : public harness::TerminationStrategy {
 public:
  GuestTerminationAdapter(std::string key, GuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}
  // Never fails. Stops with "guest" for a true bool, a non-empty string, or an object whose
  // "done" is truthy or whose "terminate" is true; with "guest_error" when the call fails.
  Task<Result<harness::Verdict>> should_terminate(const harness::HarnessState& state) override;

 private:
  std::string key_;
  GuestTarget target_;
};

class FactoryLoopStrategy final : public harness::LoopStrategy {
 public:
  explicit FactoryLoopStrategy(GuestTarget target) : target_(std::move(target)) {}
  // Internal errors: "py loop step: {e}", "py loop step result: {e}", and the awaiting
  // texts "inspect coroutine: {e}" and "await: {e}".
  Task<Result<harness::StepOutcome>> step(const harness::HarnessState& state) override;

 private:
  GuestTarget target_;
};

class FactoryTermination final : public harness::TerminationStrategy {
 public:
  explicit FactoryTermination(GuestTarget target) : target_(std::move(target)) {}
  // A Termination object stops when it is done (with its reason); any other value stops
  // when true (with its text when it is a str, else "done"). Internal errors:
  // "py should_terminate: {e}" and the awaiting texts.
  Task<Result<harness::Verdict>> should_terminate(const harness::HarnessState& state) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
