#pragma once
// The suite runner of the `host` submodule: it feeds each case's input to a responder (a
// Python callable, or an agent of a running host), scores the output with the suite's
// built-in scorer and collects the results. It lives in the bindings because one of its
// responders is Python code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/eval_suite.hpp"
#include "py/frame/args.hpp"
#include "py/frame/python.hpp"

namespace kelvo::py {

struct EvalCaseResult {
  std::string case_id;
  bool passed = false;
  double score = 0.0;
  std::optional<std::string> reason;
  std::string output;
};

struct EvalRun {
  std::string suite_id;
  std::string agent_id;
  std::uint64_t passed = 0;
  std::uint64_t total = 0;
  std::vector<EvalCaseResult> results;

  double pass_rate() const {
    return total == 0 ? 1.0 : static_cast<double>(passed) / static_cast<double>(total);
  }
};

// From a case's input to the output that is scored. Failures the responder can absorb become
// output text ("ERROR: ..."); the rest end the run by throwing PyErrorSet.
class SuiteResponder {
 public:
  virtual ~SuiteResponder() = default;
  virtual std::string respond(const std::string& input) = 0;
};

// Calls `target(input)` on the calling thread (GIL held). An exception that is an Exception
// becomes "ERROR: {type}: {str}"; any other BaseException (KeyboardInterrupt, SystemExit, the
// panic exception) ends the run. An awaitable result (an async responder's) is not awaited:
// it becomes a TypeError's output, a coroutine closed unrun. Any other result that is not a
// str is scored as its repr().
std::unique_ptr<SuiteResponder> python_suite_responder(PyObject* target);
// The preview reply of agent `agent_id` on the HostRuntime given as argument i (refused with
// the argument's TypeError when it is not one).
std::unique_ptr<SuiteResponder> runtime_suite_responder(const Args& a, std::size_t i, std::string agent_id);

// Looks the scorer up once (RuntimeError for an unknown name, before any case runs), then
// runs the cases one after another.
EvalRun run_suite(const host::EvalSuite& suite, std::string agent_id, SuiteResponder& responder);

}  // namespace kelvo::py
