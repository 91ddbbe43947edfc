#pragma once
// What writes the assistant's replies in a voice conversation.
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::tts_voice {

// Shared by every conversation that uses it; replies to several turns at once may be pending.
class ConversationAgent {
 public:
  virtual ~ConversationAgent();
  // The reply to a finalised user turn.
  virtual Task<stt_core::SttResult<std::string>> respond(std::string user_turn) const = 0;
};
using ConversationAgentPtr = std::shared_ptr<const ConversationAgent>;

// Replies "(echo) {user turn}" at once; never fails, keeps no state.
class EchoAgent final : public ConversationAgent {
 public:
  Task<stt_core::SttResult<std::string>> respond(std::string user_turn) const override;
};

}  // namespace kelvo::tts_voice
