#include "py/guest/workflow_adapters.hpp"

#include <string_view>
#include <utility>

#include "py/frame/error.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/conv_helpers.hpp"

namespace kelvo::py::guest {
namespace {

// The family's texts, step by step.
const char* workflow_prefix(GuestStep step) {
  switch (step) {
    case GuestStep::Call: return "guest callable: ";
    case GuestStep::Inspect: return "guest callable coroutine: ";
    case GuestStep::Await: return "guest callable await: ";
    case GuestStep::Result: return "guest callable result: ";
  }
  return "guest callable: ";
}

class GuestWorkflowCallable final : public callable::Callable {
 public:
  GuestWorkflowCallable(std::string key, GuestRef target) : key_(std::move(key)), target_(std::move(target)) {}

  // The workflow's context is not handed on: the target always gets an empty dict.
  Task<Result<json::Value>> call(json::Value input, callable::CallContext) override {
    auto make_args = [&input] { return std::vector<Ref>{json_to_py(input), check(PyDict_New())}; };
    GuestResult r = co_await invoke_guest(target_, "call", make_args, Resolve::MethodOrFactoryOrTarget);
    // The Python exception behind a failure stays the error's origin (its __cause__).
    if (!r) co_return r.error().to_error(ErrorKind::Workflow, workflow_prefix(r.error().step) + r.error().text);
    co_return std::move(*r);
  }
  const std::string& label() const override { return key_; }

 private:
  std::string key_;
  GuestRef target_;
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

  // The target's `evaluate` when it has one, else the target itself when it is callable
  // (never a factory call); a target that is neither fails the call, which answers false.
  bool evaluate(const json::Value& input) const override {
    bool answer = false;
    auto read = [&answer](PyObject* value) {
      if (PyBool_Check(value)) {
        answer = value == Py_True;
      } else if (is_numpy_bool(value)) {
        answer = PyObject_IsTrue(value) == 1;
        PyErr_Clear();
      } else if (PyCoro_CheckExact(value)) {
        // A coroutine from an `async def evaluate` is no bool; closed so that it is not
        // reported as never awaited.
        Ref closed = Ref::steal(PyObject_CallMethod(value, "close", nullptr));
        PyErr_Clear();
      }
      return GuestResult(boost::system::in_place_value, json::Value());
    };
    (void)call_guest_sync(
        target_, "evaluate", [&input] { return std::vector<Ref>{json_to_py(input)}; }, Resolve::MethodOrSelf, read);
    return answer;
  }

 private:
  GuestRef target_;
};

}  // namespace

callable::CallablePtr make_workflow_callable(std::string key, GuestRef target) {
  return std::make_shared<GuestWorkflowCallable>(std::move(key), std::move(target));
}

workflow::PredicatePtr make_workflow_predicate(GuestRef target) {
  return std::make_shared<GuestWorkflowPredicate>(std::move(target));
}

}  // namespace kelvo::py::guest
