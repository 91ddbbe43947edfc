#include "py/guest/object_call.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace kelvo::py::guest {

AgentError await_failure(const GuestFailure& failure) {
  const char* step = failure.step == GuestStep::Await ? "await" : "inspect coroutine";
  return failure.to_error(ErrorKind::Internal, fmt::format("{}: {}", step, failure.text));
}

Task<GuestObject> invoke_guest_object(GuestRef target, const char* method, MakeArgs make_args, Resolve rule) {
  // The reader runs under the GIL on whichever thread finishes the call; it parks the object
  // here for this coroutine, which resumes only after the reader has returned.
  auto kept = std::make_shared<GuestRef>();
  ReadResult keep = [kept](PyObject* value) {
    *kept = GuestRef(value);
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  GuestResult done = co_await invoke_guest_reading(std::move(target), method, std::move(make_args), rule, std::move(keep));
  if (!done) co_return GuestObject(boost::system::in_place_error, std::move(done.error()));
  co_return GuestObject(std::move(*kept));
}

}  // namespace kelvo::py::guest
