/*
 * Builds a chain of steps and runs it by threading one current value through them. The building
 * methods extend the label and the step list together and return the same object for chaining;
 * build() then moves both into a shared callable.
 */
#include "callable/pipeline.hpp"

#include <fmt/format.h>

#include "callable/fn_callable.hpp"

namespace kelvo::callable {

Pipeline Pipeline::from(CallablePtr c) {
  std::string label = c->label();
  return Pipeline({PipelineStep{std::nullopt, std::move(c), false}}, std::move(label));
}

Pipeline& Pipeline::append(CallablePtr c, const std::string& part) {
  // On a pipeline without steps the part replaces the label, which avoids a leading separator.
  label_ = steps_.empty() ? part : fmt::format("{} | {}", label_, part);
  steps_.push_back(PipelineStep{std::nullopt, std::move(c), false});
  return *this;
}

Pipeline& Pipeline::then(CallablePtr c) {
  const std::string part = c->label();
  label_ = fmt::format("{} | {}", label_, part);
  steps_.push_back(PipelineStep{std::nullopt, std::move(c), false});
  return *this;
}

Pipeline& Pipeline::assign(std::string key, CallablePtr c) {
  label_ = fmt::format("{}.assign({})", label_, key);
  steps_.push_back(PipelineStep{std::move(key), std::move(c), true});
  return *this;
}

Pipeline& Pipeline::fan_out_with(Branches branches) {
  // The keys are joined before the branches are moved into the fan-out.
  label_ = fmt::format("{} | fan_out({})", label_, join_keys(branches));
  steps_.push_back(PipelineStep{std::nullopt, fan_out(std::move(branches)), false});
  return *this;
}

Pipeline& Pipeline::passthrough() { return append(callable::passthrough(), "passthrough"); }

CallablePtr Pipeline::build() {
  auto built = std::make_shared<Pipeline>(std::move(steps_), std::move(label_));
  // A moved-from vector or string has an unspecified value, so both are cleared explicitly to
  // leave an empty builder.
  steps_.clear();
  label_.clear();
  return built;
}

Task<Result<json::Value>> Pipeline::call(json::Value input, CallContext ctx) {
  json::Value current = std::move(input);
  for (const auto& step : steps_) {
    if (!step.assign) {
      auto outcome = co_await step.callable->call(std::move(current), ctx);
      if (!outcome) co_return outcome;
      current = std::move(*outcome);
      continue;
    }
    if (!step.key) co_return AgentError::internal("assign without key");
    // The current value is copied, not moved, because the output is merged into it afterwards.
    auto outcome = co_await step.callable->call(current, ctx);
    if (!outcome) co_return outcome;
    // Wrapping comes after the call, so the callable sees the bare value: 5 with key "b" and
    // output 7 becomes {"input": 5, "b": 7}.
    if (!current.is_object()) {
      json::Value wrapped = json::Value::object();
      wrapped["input"] = std::move(current);
      current = std::move(wrapped);
    }
    current[*step.key] = std::move(*outcome);
  }
  co_return current;
}

}  // namespace kelvo::callable
