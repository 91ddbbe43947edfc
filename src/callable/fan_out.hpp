#pragma once
// Keyed branches run concurrently, each on its own task, their outputs merged into one object.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "callable/callable.hpp"

namespace kelvo::callable {

using Branches = std::vector<std::pair<std::string, CallablePtr>>;

class FanOut final : public Callable {
 public:
  // Labelled "fan_out({keys})" with the keys in the order given, joined by commas, repeated
  // keys included; the branches are kept in byte order of their keys, and of a repeated key
  // the callable given last is the one that runs.
  explicit FanOut(Branches branches);

  // Starts every branch as a task of its own (inheriting the caller's task-local values) with
  // its own copies of the input and the context, then awaits them in key order and collects
  // {key: output}. The first branch in key order that fails decides the error; the branches
  // not yet awaited then run on detached and their results are dropped. Cancelling the call
  // likewise leaves the started branches running.
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }
  const std::map<std::string, CallablePtr>& branches() const noexcept { return branches_; }

 private:
  std::string label_;
  std::map<std::string, CallablePtr> branches_;
};

// The keys in the order given, joined by commas without spaces.
std::string join_keys(const Branches& branches);

CallablePtr fan_out(Branches branches);

}  // namespace kelvo::callable
