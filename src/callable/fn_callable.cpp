/*
 * Adapts an asynchronous function to the Callable interface by forwarding each call to it; the two
 * ready-made callables share one function and differ only in label.
 */
#include "callable/fn_callable.hpp"

namespace kelvo::callable {

Callable::~Callable() = default;

Task<Result<json::Value>> FnCallable::call(json::Value input, CallContext ctx) {
  // An empty CallFn makes this throw std::bad_function_call.
  co_return co_await fn_(std::move(input), std::move(ctx));
}

CallablePtr make_fn_callable(std::string label, CallFn fn) {
  return std::make_shared<FnCallable>(std::move(label), std::move(fn));
}

namespace {

Task<Result<json::Value>> return_input(json::Value input, CallContext) { co_return input; }

}  // namespace

CallablePtr passthrough() { return make_fn_callable("passthrough", &return_input); }

CallablePtr identity() { return make_fn_callable("identity", &return_input); }

}  // namespace kelvo::callable
