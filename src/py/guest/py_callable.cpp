/*
 * Makes Python objects usable as native callables and as asynchronous branch predicates. A
 * callable receives its input and a dict of the call context, and its answer comes back as JSON. A
 * predicate receives the input alone, and its answer is reduced to a truth value by a reader that
 * runs with the call. Failures of both become Internal errors whose prefix depends on the step
 * that failed.
 */
#include "py/guest/py_callable.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "py/frame/keys.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/conv_helpers.hpp"

namespace kelvo::py::guest {
namespace {

const char* callable_prefix(GuestStep step) {
  switch (step) {
    case GuestStep::Call: return "py callable";
    case GuestStep::Inspect: return "py callable inspect";
    case GuestStep::Await: return "py callable await";
    case GuestStep::Result: return "py callable result";
  }
  return "py callable";
}

// Call and Result share the plain prefix, which also covers a failed truth test, since truth_of
// reports it as step Call.
const char* predicate_prefix(GuestStep step) {
  switch (step) {
    case GuestStep::Inspect: return "py branch predicate inspect";
    case GuestStep::Await: return "py branch predicate await";
    case GuestStep::Call:
    case GuestStep::Result: break;
  }
  return "py branch predicate";
}

AgentError failure(const GuestError& e, const char* prefix) {
  return e.to_error(ErrorKind::Internal, fmt::format("{}: {}", prefix, e.text));
}

// The truth of a predicate's answer; a failed truth test is an error of the call itself.
GuestResult truth_of(PyObject* answer) {
  // Python truth rules apply: 0, "" and [] are false. A negative return means the test itself
  // raised, for instance in __bool__.
  int truth = PyObject_IsTrue(answer);
  if (truth < 0) return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Call));
  return GuestResult(boost::system::in_place_value, json::Value(truth == 1));
}

Task<Result<bool>> evaluate_predicate(GuestRef predicate, json::Value input) {
  auto make_args = [&input] { return std::vector<Ref>{json_to_py(input)}; };
  // A coroutine is truthy; its answer is what it returns once awaited.
  GuestResult r = co_await invoke_guest_reading(std::move(predicate), "", make_args, Resolve::Target, truth_of);
  if (!r) co_return failure(r.error(), predicate_prefix(r.error().step));
  // Relies on truth_of producing a JSON boolean; get<bool> throws on any other type.
  co_return r->get<bool>();
}

// Holds the Python predicate for the branch; each evaluation runs in its own coroutine frame.
struct PyPredicate {
  GuestRef predicate;
  // The reference is copied into the new frame, so a running evaluation does not depend on this
  // object.
  Task<Result<bool>> operator()(json::Value input) const { return evaluate_predicate(predicate, std::move(input)); }
};

}  // namespace

Ref call_context_to_py(const callable::CallContext& ctx) {
  Ref d = check(PyDict_New());
  auto set = [&](const char* k, const Ref& v) { set_item(d.get(), k, v.get()); };
  // Without an agent the key is left out, not set to None; the other keys are always present.
  if (ctx.agent_id) set("agent_id", to_py_str(*ctx.agent_id));
  set("tokens_remaining", to_py(ctx.tokens.remaining));
  set("time_ms_remaining", to_py(ctx.time.remaining_ms));
  set("money_micro_usd_remaining", to_py(ctx.money.remaining_micro_usd));
  set("iterations_remaining", to_py(ctx.iterations.remaining));
  set("trace", to_py(ctx.trace));
  return d;
}

Task<Result<json::Value>> PyCallable::call(json::Value input, callable::CallContext ctx) {
  auto make_args = [&input, &ctx] { return std::vector<Ref>{json_to_py(input), call_context_to_py(ctx)}; };
  GuestResult r = co_await invoke_guest(target_, "invoke", make_args, Resolve::MethodOrSelf);
  // The step picks the prefix, so a coroutine that fails while awaited reads "py callable await:
  // ...".
  if (!r) co_return failure(r.error(), callable_prefix(r.error().step));
  co_return std::move(*r);
}

callable::CallablePtr make_py_callable(std::string label, GuestRef target) {
  return std::make_shared<PyCallable>(std::move(label), std::move(target));
}

callable::AsyncPredicate make_py_predicate(GuestRef predicate) { return PyPredicate{std::move(predicate)}; }

}  // namespace kelvo::py::guest
