#include "py/guest/object_call.hpp"

#include <optional>

#include <fmt/format.h>

#include "py/frame/asyncio.hpp"

namespace kelvo::py::guest {

AgentError await_failure(const GuestFailure& failure) {
  const char* step = failure.step == GuestStep::Await ? "await" : "inspect coroutine";
  return AgentError::internal(fmt::format("{}: {}", step, failure.text));
}

Task<GuestObject> await_if_coroutine(GuestRef returned) {
  std::optional<PendingCoroutine> pending;
  {
    WithGil gil;
    try {
      if (!is_coroutine(returned.get())) co_return GuestObject(std::move(returned));
      pending.emplace(PendingCoroutine::schedule(returned.get()));
    } catch (const PyErrorSet&) {
      co_return GuestObject(boost::system::in_place_error, GuestFailure{GuestStep::Inspect, take_pending_description()});
    }
  }
  PyOutcome outcome = co_await pending->wait();
  if (!outcome.ok()) {
    WithGil gil;
    co_return GuestObject(boost::system::in_place_error, GuestFailure{GuestStep::Await, describe_exception(outcome.error.get())});
  }
  co_return GuestObject(std::move(outcome.value));
}

}  // namespace kelvo::py::guest
