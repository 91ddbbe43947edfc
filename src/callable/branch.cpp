/*
 * Runs a predicate on the input and passes the same input to one of two callables. A plain
 * predicate is first wrapped as an asynchronous one, so call has a single path to follow.
 */
#include "callable/branch.hpp"

#include <fmt/format.h>

namespace kelvo::callable {
namespace {

AsyncPredicate lift(Predicate predicate) {
  return [predicate = std::move(predicate)](json::Value input) -> Task<Result<bool>> {
    // The closure lives in the Branch, which the caller keeps alive for the whole call.
    co_return predicate(input);
  };
}

}  // namespace

// label_ is declared first and so initialised first, while both pointers are still set; declared
// after if_true_, it would read through a moved-from null pointer. Both callables must be
// non-null.
Branch::Branch(AsyncPredicate predicate, CallablePtr if_true, CallablePtr if_false)
    : label_(fmt::format("branch({} | {})", if_true->label(), if_false->label())),
      predicate_(std::move(predicate)),
      if_true_(std::move(if_true)),
      if_false_(std::move(if_false)) {}

Branch::Branch(Predicate predicate, CallablePtr if_true, CallablePtr if_false)
    : Branch(lift(std::move(predicate)), std::move(if_true), std::move(if_false)) {}

Task<Result<json::Value>> Branch::call(json::Value input, CallContext ctx) {
  // The predicate gets its own copy, because the input is still needed for the chosen callable.
  auto decision = co_await predicate_(input);
  if (!decision) co_return std::move(decision.error());
  const CallablePtr& chosen = *decision ? if_true_ : if_false_;
  co_return co_await chosen->call(std::move(input), std::move(ctx));
}

CallablePtr branch(Predicate predicate, CallablePtr if_true, CallablePtr if_false) {
  return std::make_shared<Branch>(std::move(predicate), std::move(if_true), std::move(if_false));
}

CallablePtr branch(AsyncPredicate predicate, CallablePtr if_true, CallablePtr if_false) {
  return std::make_shared<Branch>(std::move(predicate), std::move(if_true), std::move(if_false));
}

}  // namespace kelvo::callable
