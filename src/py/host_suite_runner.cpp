#include <utility>

#include <fmt/format.h>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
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
    }
    PyObject* repr = PyObject_Repr(result.get());
    if (repr == nullptr) return absorb();
    Ref text = Ref::steal(repr);
    if (auto s = utf8_of(text.get())) return *s;
    return "ERROR: UnicodeEncodeError: <exception str() failed>";
  }

 private:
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
