#include "py/call_context.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py {
namespace {

// A plain lookup (no __missing__, no overridden __getitem__); None counts as missing. The
// value is held, since converting it may run Python code that changes the dict.
Ref entry(PyObject* dict, const char* key) {
  Ref name = check(PyUnicode_FromString(key));
  PyObject* value = PyDict_GetItemWithError(dict, name.get());  // borrowed
  if (value == nullptr && PyErr_Occurred()) rethrow_pending();
  if (value == nullptr || value == Py_None) return Ref();
  return Ref::borrow(value);
}

// USD as a real number to whole micro-USD, truncated toward zero: negative values and NaN
// give nothing, amounts beyond the counter's range saturate.
std::uint64_t usd_to_micro(double usd) {
  const double micro = usd * 1'000'000.0;
  if (std::isnan(micro) || micro <= 0.0) return 0;
  if (micro >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();  // 2^64
  return static_cast<std::uint64_t>(micro);
}

}  // namespace

callable::CallContext py_to_call_context(PyObject* ctx) {
  callable::CallContext out = callable::CallContext::defaults();
  if (ctx == nullptr || ctx == Py_None) return out;
  if (!PyDict_Check(ctx)) raise(PyExc_ValueError, "ctx must be a dict or None");

  if (Ref v = entry(ctx, "agent_id")) out.agent_id = from_py<std::string>(v.get());
  for (const char* key : {"tokens", "token_budget"}) {
    if (Ref v = entry(ctx, key)) out.tokens = TokenBudget(from_py<std::uint32_t>(v.get()));
  }
  for (const char* key : {"time_ms", "time_budget_ms"}) {
    if (Ref v = entry(ctx, key)) out.time = TimeBudget(from_py<std::uint64_t>(v.get()));
  }
  for (const char* key : {"money_usd", "money_budget_usd"}) {
    if (Ref v = entry(ctx, key)) out.money = MoneyBudget::from_micro(usd_to_micro(from_py<double>(v.get())));
  }
  for (const char* key : {"iterations", "iteration_budget"}) {
    if (Ref v = entry(ctx, key)) out.iterations = IterationBudget(from_py<std::uint32_t>(v.get()));
  }
  if (Ref v = entry(ctx, "trace")) out.trace = from_py<std::vector<std::string>>(v.get());
  return out;
}

}  // namespace kelvo::py
