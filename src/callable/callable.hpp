#pragma once
// The composable unit of work: a JSON value and a call context in, a JSON value or an
// AgentError out, asynchronously.
//
// Callables are held by std::shared_ptr and may be called any number of times, also
// concurrently from several threads; the implementations of this kit keep no state that
// changes between calls. A callable's label names it in traces; it is fixed when the
// callable is built.
//
// The Task returned by call() refers to the callable, so the caller keeps the callable alive
// until the task has finished (holding its shared_ptr across the co_await does that).
// Cancelling the task cancels the call and everything it awaits.
#include <memory>
#include <string>

#include "callable/call_context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runtime/task.hpp"

namespace kelvo::callable {

class Callable {
 public:
  virtual ~Callable();
  virtual Task<Result<json::Value>> call(json::Value input, CallContext ctx) = 0;
  virtual const std::string& label() const = 0;
};

using CallablePtr = std::shared_ptr<Callable>;

}  // namespace kelvo::callable
