#include "py/guest/voice_adapters.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/object_call.hpp"

namespace kelvo::py::guest {

namespace {

using stt_core::SttError;

// The speech error of a failed guest call, by the step that failed.
SttError voice_guest_error(std::string_view what, const GuestError& e) {
  switch (e.step) {
    case GuestStep::Call: return SttError::internal(fmt::format("py {}: {}", what, e.text));
    case GuestStep::Inspect:
    case GuestStep::Await: return SttError::internal(fmt::format("py {} await: {}", what, await_failure(e).display()));
    case GuestStep::Result: break;
  }
  return SttError::internal(fmt::format("py {} result: {}", what, e.text));
}

GuestResult failed_result() { return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result)); }

}  // namespace

Task<stt_core::SttResult<std::string>> GuestConversationAgent::respond(std::string user_turn) const {
  auto turn = std::make_shared<std::string>(std::move(user_turn));
  MakeArgs make_args = [turn] { return std::vector<Ref>{to_py_str(*turn)}; };
  // Only a str is a reply; an awaitable that is not a coroutine is not awaited, so it fails here.
  ReadResult read = [](PyObject* value) -> GuestResult {
    try {
      return GuestResult(boost::system::in_place_value, json::Value(from_py<std::string>(value)));
    } catch (const PyErrorSet&) {
      return failed_result();
    }
  };
  auto calling = invoke_guest_reading(target_, "respond", std::move(make_args), Resolve::MethodOrFactoryOrTarget,
                                      std::move(read));
  GuestResult r = co_await std::move(calling);
  if (!r) co_return voice_guest_error("conversation agent", r.error());
  co_return r->get<std::string>();
}

}  // namespace kelvo::py::guest
