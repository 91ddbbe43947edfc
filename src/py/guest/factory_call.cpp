/*
 * Turns a failed guest call into an Internal error whose prefix tells which step failed, and runs
 * calls whose answer is not read. The dropping variant is the typed call with a reader that
 * ignores its object, so both share one path for awaiting and error texts.
 */
#include "py/guest/factory_call.hpp"

#include <string_view>

namespace kelvo::py::guest {

AgentError factory_error(const GuestError& error, const FactoryLabels& labels) {
  switch (error.step) {
    case GuestStep::Call: return error.to_error(ErrorKind::Internal, labels.call + ": " + error.text);
    case GuestStep::Inspect: return error.to_error(ErrorKind::Internal, "inspect coroutine: " + error.text);
    case GuestStep::Await: return error.to_error(ErrorKind::Internal, "await: " + error.text);
    case GuestStep::Result: break;
  }
  return error.to_error(ErrorKind::Internal, labels.result + ": " + error.text);
}

Task<Result<void>> invoke_factory_dropping(GuestRef target, const char* method, FactoryLabels labels,
                                           MakeArgs make_args, Awaiting awaiting) {
  // bool stands in for void, because invoke_factory keeps its value in an optional<T>.
  Task<Result<bool>> call = invoke_factory<bool>(std::move(target), method, std::move(labels), std::move(make_args),
                                                 [](PyObject*) { return true; }, awaiting);
  Result<bool> r = co_await std::move(call);
  if (!r) co_return r.error();
  co_return Result<void>();
}

}  // namespace kelvo::py::guest
