#pragma once
// Python objects as voice components: conversation agents, diarizers, phonemizers and
// voice-activity detectors registered with the guest registry.
//
// Every Python step goes through the one guest-call path (conv_helpers.hpp): the method runs
// on the guest pool, a returned coroutine on the caller's event loop, and nothing runs on an
// event thread. The instance is the target itself when it has the method, else what calling a
// callable target with no arguments gives (anew for every call), else the target itself.
// Failures become speech errors of the internal kind whose text names the adapter and the
// step: "py {what}: {exception}", "py {what} await: {internal: await: ...}" and
// "py {what} result: {exception}".
#include <string>

#include "py/frame/ref.hpp"
#include "tts_voice/agent.hpp"

namespace kelvo::py::guest {

class GuestConversationAgent final : public tts_voice::ConversationAgent {
 public:
  explicit GuestConversationAgent(GuestRef target) : target_(std::move(target)) {}
  // respond(user_turn) on the instance; the reply must be a str.
  Task<stt_core::SttResult<std::string>> respond(std::string user_turn) const override;

 private:
  GuestRef target_;
};

}  // namespace kelvo::py::guest
