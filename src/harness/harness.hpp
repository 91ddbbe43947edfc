#pragma once
// The harness loop: a termination strategy is asked before every step; a loop strategy
// takes the step, continuing with new working memory or finishing with an output.
//
// Every run starts from a fresh state (iteration 0, null working memory, empty history,
// remaining_tokens from the HarnessSpec) and publishes one "harness_iteration" event per
// iteration on the bus, synchronously on the running task:
//   a continued step       outcome = its label
//   a finishing step       outcome = "done:{label}"
//   the termination stop   outcome = "terminated:{reason}" (no history entry)
// A failing step or termination check ends the run with its error; no event is published
// for that iteration. Runs of one harness share only its HarnessSpec, the strategies and the bus,
// so a harness may be run any number of times, also concurrently.
#include <memory>

#include "callable/callable.hpp"
#include "core/error.hpp"
#include "core/event_bus.hpp"
#include "core/json.hpp"
#include "harness/state.hpp"
#include "harness/strategies.hpp"
#include "runtime/task.hpp"

namespace kelvo::harness {

class Harness {
 public:
  Harness(HarnessSpec spec, LoopStrategyPtr loop, TerminationStrategyPtr termination, EventBus bus)
      : spec_(std::move(spec)), loop_(std::move(loop)), termination_(std::move(termination)), bus_(std::move(bus)) {}

  // The run's final value: the output of the step that finished it, or the working memory
  // when the termination strategy stopped it (null when it stopped before the first step).
  // The task refers to the harness: keep it alive until the task has finished. Cancelling
  // the task cancels the step or check in progress and discards the state.
  Task<Result<json::Value>> run() const;

  const HarnessSpec& spec() const noexcept { return spec_; }
  const EventBus& bus() const noexcept { return bus_; }

 private:
  HarnessSpec spec_;
  LoopStrategyPtr loop_;
  TerminationStrategyPtr termination_;
  EventBus bus_;
};

using HarnessPtr = std::shared_ptr<const Harness>;

// A callable labelled "harness" whose every call runs the harness once, ignoring its input
// and context, and yields the run's result.
callable::CallablePtr harness_callable(HarnessPtr harness);

}  // namespace kelvo::harness
