#pragma once
// The result of one harness step, and the three ways a step's JSON is read into one.
//
//   read_step_outcome        the record form: {"Continue": {"working_memory", "label"}} or
//                            {"Done": {"output", "label"}}; both fields of a variant are
//                            required, other fields ignored.
//   read_guest_step_outcome  what a Python loop strategy registered by key returns: an object
//                            whose "kind" is a string ("done" / "continue", ASCII case
//                            ignored; "output" / "working_memory" null when absent; "label"
//                            when a string, else "step"), otherwise the record form.
//   read_lenient_step_outcome  what a Python loop strategy made from a factory returns: an
//                            object with "done" is Done with that value, else an object with
//                            "working_memory" continues with it (label as above); anything
//                            else continues with the whole value, labelled "step". Never fails.
#include <string>
#include <variant>

#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::harness {

struct ContinueStep {
  json::Value working_memory;
  std::string label;
  friend bool operator==(const ContinueStep&, const ContinueStep&) = default;
};

struct DoneStep {
  json::Value output;
  std::string label;
  friend bool operator==(const DoneStep&, const DoneStep&) = default;
};

using StepOutcome = std::variant<ContinueStep, DoneStep>;

// Messages of the record reader: "invalid type: {found}, expected string or map",
// "invalid length {n}, expected map with a single key", "unknown variant `X`, expected
// `Continue` or `Done`", "missing field `label`", ...
record::Result<StepOutcome> read_step_outcome(const json::Value& value);
// As above; an unknown kind fails with "unknown StepOutcome kind {lower-cased kind}".
record::Result<StepOutcome> read_guest_step_outcome(const json::Value& value);
StepOutcome read_lenient_step_outcome(json::Value value);

}  // namespace kelvo::harness
