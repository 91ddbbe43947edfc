/*
 * Three readers of differing strictness turn a step's JSON into a StepOutcome. The guest reader
 * hands whatever has no string "kind" to the record reader, so the record form is accepted by
 * both. The lenient reader stands apart and has no error path; it shares with the guest reader the
 * default for a label, which the record reader insists on.
 */
#include "harness/step_outcome.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kelvo::harness {
namespace {

// Used for the bare-name check and the error messages; the object branch compares with its own
// literals, so a new variant has to be added in both places.
constexpr std::array<std::string_view, 2> kVariants = {"Continue", "Done"};

// A label of another type counts as absent: {"label": 7} gives "step", not an error.
std::string label_or_step(const json::Value& object) {
  auto it = object.find("label");
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return "step";
}

// An absent member and an explicit null come out the same.
json::Value member_or_null(const json::Value& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? json::Value() : *it;
}

// Works on ASCII bytes alone, so the result does not depend on the locale and multi-byte UTF-8
// characters pass unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

record::Result<StepOutcome> read_step_outcome(const json::Value& value) {
  record::Node node(value);
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    for (std::string_view v : kVariants) {
      // A bare variant name carries none of the variant's fields.
      if (name == v) return node.error(fmt::format("invalid type: unit variant, expected struct variant StepOutcome::{}", v));
    }
    return record::unknown_variant(node, name, kVariants);
  }
  if (!value.is_object()) return node.invalid_type("string or map");
  // Must come before begin() is used: an empty object has no first member to look at.
  if (value.size() != 1) return record::invalid_length(node, value.size(), "map with a single key");

  auto only = value.begin();
  const std::string& name = only.key();
  record::Node inner = node.at(only.value());
  if (name == "Continue") {
    static const auto fields = record::Fields<ContinueStep>("struct variant StepOutcome::Continue")
                                   .required("working_memory", &ContinueStep::working_memory)
                                   .required("label", &ContinueStep::label)
                                   .object_only();
    auto step = fields.read(inner);
    if (!step) return step.error();
    return StepOutcome(std::move(*step));
  }
  if (name == "Done") {
    static const auto fields = record::Fields<DoneStep>("struct variant StepOutcome::Done")
                                   .required("output", &DoneStep::output)
                                   .required("label", &DoneStep::label)
                                   .object_only();
    auto step = fields.read(inner);
    if (!step) return step.error();
    return StepOutcome(std::move(*step));
  }
  return record::unknown_variant(node, name, kVariants);
}

record::Result<StepOutcome> read_guest_step_outcome(const json::Value& value) {
  if (value.is_object()) {
    auto kind = value.find("kind");
    if (kind != value.end() && kind->is_string()) {
      std::string lowered = ascii_lower(kind->get<std::string>());
      if (lowered == "done") return StepOutcome(DoneStep{member_or_null(value, "output"), label_or_step(value)});
      if (lowered == "continue") {
        return StepOutcome(ContinueStep{member_or_null(value, "working_memory"), label_or_step(value)});
      }
      return record::Node(value).error(fmt::format("unknown StepOutcome kind {}", lowered));
    }
  }
  // Objects whose "kind" is missing or not a string land here too: {"kind": 3} is then read as a
  // single-key map and fails as an unknown variant "kind".
  return read_step_outcome(value);
}

StepOutcome read_lenient_step_outcome(json::Value value) {
  if (value.is_object()) {
    // Presence decides, not the value: {"done": false} finishes with false as its output, and an
    // object with both keys finishes rather than continues.
    if (auto done = value.find("done"); done != value.end()) return DoneStep{*done, label_or_step(value)};
    if (auto wm = value.find("working_memory"); wm != value.end()) return ContinueStep{*wm, label_or_step(value)};
  }
  // A label alone is not picked out: {"label": "x"} becomes the working memory whole, and the step
  // is still labelled "step".
  return ContinueStep{std::move(value), "step"};
}

}  // namespace kelvo::harness
