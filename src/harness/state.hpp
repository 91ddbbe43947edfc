#pragma once
// What a harness is made from and what one run of it keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/semver.hpp"

namespace kelvo::harness {

struct HarnessSpec {
  // Reported in every event of a run.
  std::string id;
  // Not read by the loop.
  semver::Version version;
  // The remaining_tokens of every run; the loop never changes it.
  std::uint32_t initial_token_budget = 8000;
  // Not read by the loop.
  std::optional<std::string> eval_suite_id;
};

// One completed step of a run.
struct StepEvent {
  // The step's label.
  std::string outcome;
  // The iteration in which the step ran.
  std::uint64_t iteration = 0;
  // UTC wall clock, whole milliseconds since the epoch, read when the entry was made.
  std::int64_t timestamp_ms = 0;

  friend bool operator==(const StepEvent&, const StepEvent&) = default;
};

// Owned by one run and lent to its strategies for the duration of each call.
struct HarnessState {
  std::vector<StepEvent> history;
  // Replaced by every Continue step; null at the start.
  json::Value working_memory;
  // Incremented before each step, so the first step sees 1.
  std::uint64_t iteration = 0;
  std::uint32_t remaining_tokens = 0;
};

}  // namespace kelvo::harness
