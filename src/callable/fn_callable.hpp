#pragma once
// Callables made of a fixed label and an asynchronous function, and the two trivial ones.
#include <functional>
#include <memory>
#include <string>

#include "callable/callable.hpp"

namespace kelvo::callable {

// The function is called once per call, with the call's own input and context. What it
// captures belongs to the callable and is shared by concurrent calls, so it must be safe to
// use from several threads; per-call state belongs in the coroutine's frame.
using CallFn = std::function<Task<Result<json::Value>>(json::Value, CallContext)>;

class FnCallable final : public Callable {
 public:
  FnCallable(std::string label, CallFn fn) : label_(std::move(label)), fn_(std::move(fn)) {}

  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  CallFn fn_;
};

// The bindings build their native composites (organisation units, retrievers as callables,
// harnesses as callables, ...) as closures over shared state: the same thing by another name.
using ClosureCallable = FnCallable;

CallablePtr make_fn_callable(std::string label, CallFn fn);

// Labelled "passthrough": yields its input unchanged and drops the context.
CallablePtr passthrough();

// Labelled "identity": yields its input unchanged and drops the context.
CallablePtr identity();

}  // namespace kelvo::callable
