/*
 * Answers a turn by prefixing it: "hello" comes back as "(echo) hello".
 */
#include "tts_voice/agent.hpp"

namespace kelvo::tts_voice {

ConversationAgent::~ConversationAgent() = default;

Task<stt_core::SttResult<std::string>> EchoAgent::respond(std::string user_turn) const {
  co_return "(echo) " + user_turn;
}

}  // namespace kelvo::tts_voice
