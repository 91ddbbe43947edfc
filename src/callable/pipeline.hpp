#pragma once
// Steps run one after another on one current value.
#include <optional>
#include <string>
#include <vector>

#include "callable/callable.hpp"
#include "callable/fan_out.hpp"

namespace kelvo::callable {

struct PipelineStep {
  // Where an assign step stores its output; absent for the other steps.
  std::optional<std::string> key;
  CallablePtr callable;
  // false: the output replaces the current value; true: it is merged into it under `key`.
  bool assign = false;
};

// Both the builder and, once built, the callable. The building operations cannot fail.
class Pipeline final : public Callable {
 public:
  // No steps and an empty label; passthrough() starts such a pipeline, as from() does.
  Pipeline() = default;
  Pipeline(std::vector<PipelineStep> steps, std::string label) : steps_(std::move(steps)), label_(std::move(label)) {}

  // One step invoking `c`; labelled like `c`.
  static Pipeline from(CallablePtr c);
  // "{label} | {c}"
  Pipeline& then(CallablePtr c);
  // "{label}.assign({key})"
  Pipeline& assign(std::string key, CallablePtr c);
  // A step invoking a FanOut of the branches; "{label} | fan_out({keys})".
  Pipeline& fan_out_with(Branches branches);
  // A step invoking the passthrough callable: "{label} | passthrough", or "passthrough" on a
  // pipeline without steps.
  Pipeline& passthrough();
  // The pipeline as a shared callable with its steps and label; leaves this one empty.
  CallablePtr build();

  // Each step gets its own copy of the context the pipeline was called with; the first
  // failing step ends the run with its error. An assign step calls its callable with a copy
  // of the current value, wraps a non-object current value as {"input": value}, and stores
  // the output under its key (replacing an entry of that name); one without a key fails with
  // the Internal error "assign without key" before its callable runs. A pipeline without
  // steps returns its input.
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }
  const std::vector<PipelineStep>& steps() const noexcept { return steps_; }

 private:
  Pipeline& append(CallablePtr c, const std::string& part);

  std::vector<PipelineStep> steps_;
  std::string label_;
};

}  // namespace kelvo::callable
