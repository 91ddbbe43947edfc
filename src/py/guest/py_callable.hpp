#pragma once
// Native callables backed by Python objects: a guest callable (a Python function, an
// `async def` function, an object with `invoke`, or a class) and the Python predicate of a
// branch.
#include <string>

#include "callable/branch.hpp"
#include "callable/callable.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py::guest {

// Calls its target with the input (as a Python value) and a dict view of the call context:
// "agent_id" (only when set), "tokens_remaining", "time_ms_remaining",
// "money_micro_usd_remaining", "iterations_remaining", "trace". A returned coroutine is
// awaited on the calling task's event loop. Failures are Internal errors:
// "py callable: {}" (the call), "py callable inspect: {}" (recognising or scheduling a
// coroutine), "py callable await: {}" (the coroutine raised), "py callable result: {}".
class PyCallable final : public callable::Callable {
 public:
  PyCallable(std::string label, GuestRef target) : label_(std::move(label)), target_(std::move(target)) {}

  Task<Result<json::Value>> call(json::Value input, callable::CallContext ctx) override;
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  GuestRef target_;
};

callable::CallablePtr make_py_callable(std::string label, GuestRef target);

// Requires the GIL. The dict a PyCallable target receives as its context.
Ref call_context_to_py(const callable::CallContext& ctx);

// A branch predicate that calls `predicate` with the input (as a Python value) and takes the
// truth of its answer; a coroutine answer is awaited first, on the calling task's event loop.
// A predicate that cannot answer fails the branch instead of choosing a side:
// "py branch predicate: {}" (the call or the truth test), "py branch predicate inspect: {}"
// (scheduling a coroutine), "py branch predicate await: {}" (the coroutine raised).
callable::AsyncPredicate make_py_predicate(GuestRef predicate);

}  // namespace kelvo::py::guest
