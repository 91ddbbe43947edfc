#include "py/guest/workflow_adapters.hpp"

#include <string_view>
#include <utility>

#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/guest/py_callable.hpp"

namespace kelvo::py::guest {
namespace {

// The Python callable the Python-callable adapter is given in place of the target: it
// drops the adapter's context dict and makes the workflow call on the chosen instance.
// `self` is the registered target.
Ref workflow_call(PyObject* target, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  PyObject* input = nargs > 0 ? args[0] : Py_None;
  Ref instance;
  if (Ref attr = Ref::steal(PyObject_GetAttrString(target, "call"))) {
    instance = Ref::borrow(target);
  } else {
    PyErr_Clear();
    instance = PyCallable_Check(target) ? check(PyObject_CallNoArgs(target)) : Ref::borrow(target);
  }
  Ref method = check(PyObject_GetAttrString(instance.get(), "call"));
  Ref ctx = check(PyDict_New());
  return check(PyObject_CallFunctionObjArgs(method.get(), input, ctx.get(), nullptr));
}

PyMethodDef& workflow_call_def() {
  static PyMethodDef def = function<workflow_call>("call", "(input, ctx)");
  return def;
}

// The adapter's texts, stage by stage, in the workflow family's words.
AgentError as_workflow_error(AgentError error) {
  static constexpr std::pair<std::string_view, std::string_view> kStages[] = {
      {"py callable inspect: ", "guest callable coroutine: "},
      {"py callable await: ", "guest callable await: "},
      {"py callable result: ", "guest callable result: "},
      {"py callable: ", "guest callable: "},
  };
  if (error.kind() != ErrorKind::Internal) return error;
  std::string_view text = error.message();
  for (const auto& [from, to] : kStages) {
    if (text.substr(0, from.size()) == from) {
      // The Python exception behind the failure stays the error's origin (its __cause__).
      return AgentError::workflow(std::string(to) + std::string(text.substr(from.size())))
          .with_origin(error.origin());
    }
  }
  return error;
}

class GuestWorkflowCallable final : public callable::Callable {
 public:
  GuestWorkflowCallable(std::string key, callable::CallablePtr inner) : key_(std::move(key)), inner_(std::move(inner)) {}

  // The workflow's context is not handed on: the target always gets an empty dict.
  Task<Result<json::Value>> call(json::Value input, callable::CallContext) override {
    Task<Result<json::Value>> running = inner_->call(std::move(input), callable::CallContext::defaults());
    Result<json::Value> outcome = co_await std::move(running);
    if (!outcome) co_return as_workflow_error(std::move(outcome.error()));
    co_return outcome;
  }
  const std::string& label() const override { return key_; }

 private:
  std::string key_;
  callable::CallablePtr inner_;
};

// NumPy's boolean scalar, recognised without importing NumPy.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::string_view name = type->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

class GuestWorkflowPredicate final : public workflow::Predicate {
 public:
  explicit GuestWorkflowPredicate(GuestRef target) : target_(std::move(target)) {}

  bool evaluate(const json::Value& input) const override {
    try {
      WithGil gil;
      bool answer = false;
      try {
        answer = ask(input);
      } catch (const PyErrorSet&) {
      }
      PyErr_Clear();
      return answer;
    } catch (const std::exception&) {
      // Interpreter shutting down, or a value with no Python form: no answer is false.
      return false;
    }
  }

 private:
  bool ask(const json::Value& input) const {
    Ref value = json_to_py(input);
    PyObject* target = target_.get();
    Ref answer;
    if (Ref evaluate = Ref::steal(PyObject_GetAttrString(target, "evaluate"))) {
      answer = check(PyObject_CallOneArg(evaluate.get(), value.get()));
    } else {
      PyErr_Clear();
      if (!PyCallable_Check(target)) return false;
      answer = check(PyObject_CallOneArg(target, value.get()));
    }
    if (PyBool_Check(answer.get())) return answer.get() == Py_True;
    if (is_numpy_bool(answer.get())) return PyObject_IsTrue(answer.get()) == 1;
    // A coroutine from an `async def evaluate` is no bool; close it so it is not reported
    // as never awaited.
    if (PyCoro_CheckExact(answer.get())) {
      Ref closed = Ref::steal(PyObject_CallMethod(answer.get(), "close", nullptr));
    }
    return false;
  }

  GuestRef target_;
};

}  // namespace

callable::CallablePtr make_workflow_callable(std::string key, GuestRef target) {
  WithGil gil;
  Ref shim = check(PyCFunction_New(&workflow_call_def(), target.get()));
  callable::CallablePtr inner = make_py_callable(key, GuestRef(shim.get()));
  return std::make_shared<GuestWorkflowCallable>(std::move(key), std::move(inner));
}

workflow::PredicatePtr make_workflow_predicate(GuestRef target) {
  return std::make_shared<GuestWorkflowPredicate>(std::move(target));
}

}  // namespace kelvo::py::guest
