#pragma once
// A Python object registered under kind "agent_sdk" as the agent-SDK backend, its sessions
// and its message streams. The object does the SDK work; these adapters pass requests to it
// and normalise what comes back. Every call goes through the one guest-call path: the Python
// method runs on the guest pool, and what it returns is awaited on the caller's event loop.
//
// The object is the backend itself (it is not called as a factory):
//   run(options: dict, prompt: str)      -> an async iterable of message dicts
//   open_session(options: dict)          -> awaitable of the session token (a str)
//   session_send(token, prompt), session_interrupt(token), session_set_mode(token, mode),
//   session_set_model(token, model), session_close(token)   -> awaitables
//   session_stream(token)                -> an async iterable of message dicts
// Failures are "agent-sdk error: " and the step's name before the Python error: "run: ",
// "open_session: ", "open_session await: ", "session token: ", "{method}: ",
// "{method} await: ", "session_stream: ", and as stream items "__anext__: ", "stream: ",
// "normalize: ". A returned object that is not awaitable fails its await with asyncio's
// CancelledError. An item that does not read as a message is an Unknown message. A token that
// comes back after the opening was cancelled (too late for anyone to hold the session) is
// closed at once with session_close.
#include <memory>
#include <string>

#include "agent_sdk_core/backend.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class GuestAgentSdkBackend final : public agent_sdk::AgentSdkBackend {
 public:
  // Requires the GIL.
  explicit GuestAgentSdkBackend(GuestTarget target);

  std::string_view name() const override { return "python"; }
  Task<bool> is_ready() override;
  Task<agent_sdk::SdkResult<agent_sdk::MessageStreamPtr>> run(agent_sdk::QueryRequest request) override;
  Task<agent_sdk::SdkResult<std::unique_ptr<agent_sdk::AgentSdkBackendSession>>> open_session(
      agent_sdk::SessionSpec spec) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
