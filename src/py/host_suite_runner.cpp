#include <utility>

#include <fmt/format.h>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/made_once.hpp"
#include "py/host_frame.hpp"
#include "py/host_life.hpp"

namespace kelvo::py {
namespace {

// The text of `obj` as UTF-8, or nothing (with the error cleared) when it has none.
std::optional<std::string> utf8_of(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

class PythonResponder final : public SuiteResponder {
 public:
  explicit PythonResponder(PyObject* target) : target_(Ref::borrow(target)) {}
  // Made and dropped on the caller's own Python thread, inside the suite run.
  ~PythonResponder() noexcept override = default;

  std::string respond(const std::string& input) override {
    Ref arg = to_py_str(input);
    PyObject* returned = PyObject_CallOneArg(target_.get(), arg.get());
    if (returned == nullptr) return absorb();
    Ref result = Ref::steal(returned);
    if (PyUnicode_Check(result.get())) {
      if (auto text = utf8_of(result.get())) return *text;
    } else if (is_awaitable(result.get())) {
      return refuse_awaitable(result.get());
    }
    PyObject* repr = PyObject_Repr(result.get());
    if (repr == nullptr) return absorb();
    Ref text = Ref::steal(repr);
    if (auto s = utf8_of(text.get())) return *s;
    return "ERROR: UnicodeEncodeError: <exception str() failed>";
  }

 private:
  // What `await` takes: an object whose type has an await slot (a coroutine, a future, a class
  // with __await__), or a generator made by a types.coroutine function.
  static bool is_awaitable(PyObject* obj) {
    const PyAsyncMethods* as_async = Py_TYPE(obj)->tp_as_async;
    if (as_async != nullptr && as_async->am_await != nullptr) return true;
    return is_generator_coroutine(obj);
  }

  static bool is_generator_coroutine(PyObject* obj) {
    if (!PyGen_CheckExact(obj)) return false;
    Ref code = Ref::steal(PyObject_GetAttrString(obj, "gi_code"));
    if (!code || !PyCode_Check(code.get())) {
      PyErr_Clear();
      return false;
    }
    return (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) != 0;
  }

  // A coroutine of any make: native, generator-based, or one of the coroutine protocol
  // (collections.abc.Coroutine: compiled coroutines register there).
  static bool is_coroutine(PyObject* obj) {
    if (PyCoro_CheckExact(obj) || is_generator_coroutine(obj)) return true;
    static PyObject* coroutine_abc = nullptr;
    PyObject* abc = made_once(coroutine_abc, [] {
      Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
      return module ? PyObject_GetAttrString(module.get(), "Coroutine") : nullptr;
    });
    const int is = abc != nullptr ? PyObject_IsInstance(obj, abc) : -1;
    if (is < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrorSet{};
      PyErr_Clear();
      return false;
    }
    return is == 1;
  }

  // The runner cannot await what an async responder hands back, so the case is scored as a
  // responder that raised TypeError. A coroutine is fresh from the call and nobody else's: it
  // is closed before it ran, so nothing of its body runs and no "never awaited" warning
  // follows. Any other awaitable (a future, a task) may be shared with code that still waits
  // for it, so it is left as it is, neither cancelled nor awaited.
  static std::string refuse_awaitable(PyObject* obj) {
    if (is_coroutine(obj)) {
      if (PyObject* closed = PyObject_CallMethod(obj, "close", nullptr)) {
        Py_DECREF(closed);
      } else {
        // An interrupt still ends the run; anything else is reported as a finalizer's would be.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrorSet{};
        PyErr_WriteUnraisable(obj);
      }
    }
    std::string type = "awaitable";
    if (PyObject* q = PyType_GetQualName(Py_TYPE(obj))) {
      Ref qual = Ref::steal(q);
      if (auto s = utf8_of(qual.get())) type = *s;
    } else {
      PyErr_Clear();
    }
    return fmt::format(
        "ERROR: TypeError: responder must be synchronous: it returned an awaitable ({}), which run_suite_sync does "
        "not await",
        type);
  }

  // The pending exception as output text when it is an Exception; anything else (an
  // interrupt, an exit request, the panic exception) stays pending and ends the run.
  static std::string absorb() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrorSet{};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    std::string name = "Exception";
    if (PyObject* q = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get()))) {
      Ref qual = Ref::steal(q);
      if (auto s = utf8_of(qual.get())) name = *s;
    } else {
      PyErr_Clear();
    }
    std::optional<std::string> message;
    if (PyObject* str = PyObject_Str(v.get())) {
      Ref text = Ref::steal(str);
      message = utf8_of(text.get());
    } else {
      PyErr_Clear();
    }
    if (!message) return fmt::format("ERROR: {}: <exception str() failed>", name);
    return fmt::format("ERROR: {}: {}", name, *message);
  }

  Ref target_;
};

}  // namespace

std::unique_ptr<SuiteResponder> python_suite_responder(PyObject* target) {
  return std::make_unique<PythonResponder>(target);
}

EvalRun run_suite(const host::EvalSuite& suite, std::string agent_id, SuiteResponder& responder) {
  const host::Scorer score = host_value(host::builtin_scorer(suite.scorer));
  EvalRun run;
  run.suite_id = suite.id;
  run.agent_id = std::move(agent_id);
  run.total = suite.cases.size();
  run.results.reserve(suite.cases.size());
  for (const auto& c : suite.cases) {
    std::string output = responder.respond(c.input);
    host::CaseScore outcome = score(c.expected, output);
    if (outcome.passed) ++run.passed;
    run.results.push_back(EvalCaseResult{c.id, outcome.passed, outcome.score, std::move(outcome.reason),
                                         std::move(output)});
  }
  return run;
}

}  // namespace kelvo::py
