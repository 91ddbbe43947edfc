#pragma once
// Class traits of the `harness` submodule, shared by its builder and by the harness extras
// (the key-built Harness class and the guest registration functions).
#include <cstdint>
#include <string>

#include "harness/harness.hpp"
#include "py/frame/class.hpp"
#include "py/frame/exceptions.hpp"

namespace kelvo::py {

// The value class `IterationCapTermination(cap)`; not itself a termination strategy.
struct IterationCapValue {
  std::uint64_t cap = 0;
};

// Opaque handles over shared native strategies.
struct LoopStrategyHandle {
  harness::LoopStrategyPtr strategy;
};
struct TerminationStrategyHandle {
  harness::TerminationStrategyPtr strategy;
};

// The constructible `Harness(spec, loop_strategy, termination, bus=None)`: runs raise
// AgentError. After start-up the module's `Harness` name refers to the key-built class.
struct HarnessHandle {
  harness::HarnessPtr harness;
};

// The `Harness` built by `Harness.from_spec(spec, loop_key, termination_key)`: runs raise
// HarnessError.
struct KeyedHarnessHandle {
  std::string id;
  harness::HarnessPtr harness;
};

#define KELVO_DECLARE_CLASS(T) \
  template <>                  \
  struct ClassTraits<T> {      \
    static ClassSpec spec();   \
  };

KELVO_DECLARE_CLASS(harness::HarnessSpec)
KELVO_DECLARE_CLASS(harness::HarnessState)
KELVO_DECLARE_CLASS(harness::StepEvent)
KELVO_DECLARE_CLASS(IterationCapValue)
KELVO_DECLARE_CLASS(LoopStrategyHandle)
KELVO_DECLARE_CLASS(TerminationStrategyHandle)
KELVO_DECLARE_CLASS(HarnessHandle)
KELVO_DECLARE_CLASS(KeyedHarnessHandle)

// The awaitable of a run: resolves to the final value converted with json_to_py, or raises
// `failure` with the error's display text.
Ref spawn_harness_run(harness::HarnessPtr harness, Exc failure);

// The strategies `Harness.from_spec` resolves from its keys (requires the GIL; throws
// PyErrorSet): the loop registered under ("loop_strategy", key), KeyError "no
// loop_strategy registered with key {}; ..."; the built-in iteration cap for
// "iteration_cap[:<N>]" (ValueError for a malformed one), else the target registered under
// ("termination", key), KeyError "no termination registered with key {}; ...".
harness::LoopStrategyPtr guest_loop_for_key(const std::string& key);
harness::TerminationStrategyPtr guest_termination_for_key(const std::string& key);

}  // namespace kelvo::py
