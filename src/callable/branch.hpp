#pragma once
// Picks one of two callables by a predicate on the input.
#include <functional>
#include <string>

#include "callable/callable.hpp"

namespace kelvo::callable {

// A predicate answers true or false, or reports why it could not answer; that failure ends
// the call instead of being taken for false. Shared by concurrent calls, so thread-safe.
using Predicate = std::function<Result<bool>(const json::Value&)>;
// The same, for predicates that have to wait (a guest predicate that is a coroutine).
using AsyncPredicate = std::function<Task<Result<bool>>(json::Value)>;

class Branch final : public Callable {
 public:
  // Labelled "branch({if_true} | {if_false})".
  Branch(Predicate predicate, CallablePtr if_true, CallablePtr if_false);
  Branch(AsyncPredicate predicate, CallablePtr if_true, CallablePtr if_false);

  // Evaluates the predicate on the input, on the calling task, then hands the input and the
  // context to the chosen callable and returns its outcome unchanged. A failing predicate's
  // error is returned as it is and neither callable runs.
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  AsyncPredicate predicate_;
  CallablePtr if_true_;
  CallablePtr if_false_;
};

CallablePtr branch(Predicate predicate, CallablePtr if_true, CallablePtr if_false);
CallablePtr branch(AsyncPredicate predicate, CallablePtr if_true, CallablePtr if_false);

}  // namespace kelvo::callable
