#pragma once
// The package's exception types: AgentError and its ten subclasses, each created once per
// process on first use and shared by every raise site and by the `errors` submodule.
#include <string_view>

#include "core/error.hpp"
#include "py/frame/python.hpp"

namespace kelvo::py {

enum class Exc {
  AgentError,
  RegistryError,
  BudgetExhausted,
  ToolError,
  StrategyError,
  WorkflowError,
  HarnessError,
  EvalError,
  MemoryError,
  ParserError,
  CacheError,
};
inline constexpr int kExcCount = 11;

// The type object (borrowed, alive until exit); creates it (and AgentError first) if
// needed. Throws PyErrorSet on failure ("Failed to initialize new exception type.").
PyObject* exception_type(Exc which);
// The bare class name, e.g. "BudgetExhausted".
const char* exception_name(Exc which);

// Raises `which(message)` and throws PyErrorSet. The type is looked up only here, when the
// exception is materialised.
[[noreturn]] void raise_exc(Exc which, std::string_view message);

// Raises `which` with the error's display text; the Python exception the error came from, if
// any, becomes its `__cause__`.
[[noreturn]] void raise_error(Exc which, const AgentError& error);
// As raise_error, with `prefix` before the display text.
[[noreturn]] void raise_error(Exc which, std::string_view prefix, const AgentError& error);

}  // namespace kelvo::py
