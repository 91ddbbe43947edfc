/*
 * Creates the package's exception types on demand and raises them. exception_type takes the row of
 * kInfo for an Exc value, makes the type and keeps it in cells for later calls; the raise
 * functions get the type from there and add the message, handing an AgentError's origin to
 * raise_with_origin.
 */
#include "py/frame/exceptions.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "py/frame/error.hpp"

namespace kelvo::py {
namespace {

struct ExcInfo {
  const char* name;
  const char* qualified;
  const char* doc;
};

// Indexed by the value of Exc, so the rows must keep the enum's order: Exc::ToolError is 3, and
// kInfo[3] is its row.
constexpr ExcInfo kInfo[kExcCount] = {
    {"AgentError", "kelvo_agents.AgentError", "Base kelvo-agents error."},
    {"RegistryError", "kelvo_agents.RegistryError", "Artifact registry lookup, publish, or eval-gate failure."},
    {"BudgetExhausted", "kelvo_agents.BudgetExhausted", "Token / time / money / iteration budget exceeded."},
    {"ToolError", "kelvo_agents.ToolError", "Tool invocation, descriptor, or registry failure."},
    {"StrategyError", "kelvo_agents.StrategyError", "Strategy resolution failure."},
    {"WorkflowError", "kelvo_agents.WorkflowError", "Workflow / DAG execution failure."},
    {"HarnessError", "kelvo_agents.HarnessError", "Persistent harness loop failure."},
    {"EvalError", "kelvo_agents.EvalError", "Eval suite, scorer, or regression-gate failure."},
    {"MemoryError", "kelvo_agents.MemoryError", "Memory store / long store / namespace failure."},
    {"ParserError", "kelvo_agents.ParserError", "Output parser / schema validation failure."},
    {"CacheError", "kelvo_agents.CacheError", "LLM cache get / put failure."},
};

// Filled once under the GIL, never emptied.
PyObject* cells[kExcCount] = {};

}  // namespace

const char* exception_name(Exc which) { return kInfo[static_cast<int>(which)].name; }

PyObject* exception_type(Exc which) {
  const int i = static_cast<int>(which);
  if (cells[i] != nullptr) return cells[i];
  // Recurses one level at most: AgentError itself rests on the built-in Exception, and the other
  // types have AgentError made first if its cell is empty.
  PyObject* base = which == Exc::AgentError ? PyExc_Exception : exception_type(Exc::AgentError);
  PyObject* type = PyErr_NewExceptionWithDoc(kInfo[i].qualified, kInfo[i].doc, base, nullptr);
  if (type == nullptr) {
    std::string detail = take_pending_description();
    throw std::runtime_error(fmt::format("Failed to initialize new exception type.: {}", detail));
  }
  // Creating a type can run Python code and let another thread fill the cell meanwhile. The first
  // type stays, since `except` matches by identity and base.
  if (cells[i] == nullptr) {
    cells[i] = type;
  } else {
    Py_DECREF(type);
  }
  return cells[i];
}

void raise_exc(Exc which, std::string_view message) { raise(exception_type(which), message); }

void raise_error(Exc which, const AgentError& error) {
  raise_with_origin(exception_type(which), error.display(), error.origin());
}

void raise_error(Exc which, std::string_view prefix, const AgentError& error) {
  // Joined without a separator, so the prefix has to bring its own.
  std::string text(prefix);
  text += error.display();
  raise_with_origin(exception_type(which), text, error.origin());
}

}  // namespace kelvo::py
