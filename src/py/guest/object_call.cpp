/*
 * Words a failed awaiting step; any step but Await reads as "inspect coroutine", so callers handle
 * call failures first.
 */
#include "py/guest/object_call.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace kelvo::py::guest {

AgentError await_failure(const GuestFailure& failure) {
  const char* step = failure.step == GuestStep::Await ? "await" : "inspect coroutine";
  return failure.to_error(ErrorKind::Internal, fmt::format("{}: {}", step, failure.text));
}

}  // namespace kelvo::py::guest
