#include "py/guest/py_callable.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/conv_helpers.hpp"

namespace kelvo::py::guest {
namespace {

AgentError failure(const char* step, const std::string& text) {
  return AgentError::internal(fmt::format("{}: {}", step, text));
}

// A coroutine that will never be scheduled is closed, so the interpreter does not warn that
// it was never awaited. Requires the GIL; keeps whatever exception is pending.
void close_coroutine(PyObject* coro) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(coro, "close", nullptr);
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

// The object that is called: the target itself when it has `invoke` or can be called, else
// what calling it with no arguments makes (which raises the interpreter's TypeError for an
// object that is neither).
Ref choose_instance(PyObject* target) {
  if (PyObject_HasAttrString(target, "invoke") || PyCallable_Check(target)) return Ref::borrow(target);
  return check(PyObject_CallNoArgs(target));
}

Ref call_instance(PyObject* instance, PyObject* input, PyObject* ctx) {
  Ref fn = Ref::steal(PyObject_GetAttrString(instance, "invoke"));
  if (!fn) {
    PyErr_Clear();
    fn = Ref::borrow(instance);
  }
  return check(PyObject_CallFunctionObjArgs(fn.get(), input, ctx, nullptr));
}

// Requires the GIL. The truth of a predicate's answer, or the text of what the test raised.
Result<bool> truth_of(PyObject* answer) {
  int truth = PyObject_IsTrue(answer);
  if (truth < 0) return failure("py branch predicate", take_pending_description());
  return truth == 1;
}

Task<Result<bool>> evaluate_predicate(GuestRef predicate, json::Value input) {
  GuestRef returned;
  std::optional<PendingCoroutine> pending;
  {
    WithGil gil;
    try {
      Ref py_input = json_to_py(input);
      returned = GuestRef(check(PyObject_CallOneArg(predicate.get(), py_input.get())));
    } catch (const PyErrorSet&) {
      co_return failure("py branch predicate", take_pending_description());
    }
    try {
      // A coroutine is truthy; its answer is what it returns once awaited.
      if (is_coroutine(returned.get())) pending.emplace(PendingCoroutine::schedule(returned.get()));
    } catch (const PyErrorSet&) {
      close_coroutine(returned.get());
      co_return failure("py branch predicate inspect", take_pending_description());
    }
    if (!pending) co_return truth_of(returned.get());
  }
  PyOutcome outcome = co_await pending->wait();
  WithGil gil;
  if (!outcome.ok()) co_return failure("py branch predicate await", describe_exception(outcome.error.get()));
  co_return truth_of(outcome.value.get());
}

// Holds the Python predicate for the branch; each evaluation runs in its own coroutine frame.
struct PyPredicate {
  GuestRef predicate;
  Task<Result<bool>> operator()(json::Value input) const { return evaluate_predicate(predicate, std::move(input)); }
};

}  // namespace

Ref call_context_to_py(const callable::CallContext& ctx) {
  Ref d = check(PyDict_New());
  auto set = [&](const char* k, const Ref& v) { check_status(PyDict_SetItemString(d.get(), k, v.get())); };
  if (ctx.agent_id) set("agent_id", to_py_str(*ctx.agent_id));
  set("tokens_remaining", to_py(ctx.tokens.remaining));
  set("time_ms_remaining", to_py(ctx.time.remaining_ms));
  set("money_micro_usd_remaining", to_py(ctx.money.remaining_micro_usd));
  set("iterations_remaining", to_py(ctx.iterations.remaining));
  set("trace", to_py(ctx.trace));
  return d;
}

Task<Result<json::Value>> PyCallable::call(json::Value input, callable::CallContext ctx) {
  GuestRef returned;
  std::optional<PendingCoroutine> pending;
  {
    WithGil gil;
    try {
      Ref py_input = json_to_py(input);
      Ref py_ctx = call_context_to_py(ctx);
      Ref instance = choose_instance(target_.get());
      returned = GuestRef(call_instance(instance.get(), py_input.get(), py_ctx.get()));
    } catch (const PyErrorSet&) {
      co_return failure("py callable", take_pending_description());
    }
    try {
      if (is_coroutine(returned.get())) pending.emplace(PendingCoroutine::schedule(returned.get()));
    } catch (const PyErrorSet&) {
      // Typically no event loop to run it on (a coroutine target reached from call_sync).
      close_coroutine(returned.get());
      co_return failure("py callable inspect", take_pending_description());
    }
  }
  GuestRef value = returned;
  if (pending) {
    PyOutcome outcome = co_await pending->wait();
    if (!outcome.ok()) {
      WithGil gil;
      co_return failure("py callable await", describe_exception(outcome.error.get()));
    }
    value = outcome.value;
  }
  WithGil gil;
  try {
    co_return py_to_json(value.get());
  } catch (const PyErrorSet&) {
    co_return failure("py callable result", take_pending_description());
  }
}

callable::CallablePtr make_py_callable(std::string label, GuestRef target) {
  return std::make_shared<PyCallable>(std::move(label), std::move(target));
}

callable::AsyncPredicate make_py_predicate(GuestRef predicate) { return PyPredicate{std::move(predicate)}; }

}  // namespace kelvo::py::guest
