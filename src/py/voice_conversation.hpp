#pragma once
// The conversation classes of the `voice` submodule, added by its builder after the
// voice-session classes.
#include "py/frame/module.hpp"

namespace kelvo::py {

// Adds, in this order, ConversationMode, ConversationOptions, ConversationAgent,
// InboundTranscript, ConversationEvent, Conversation, ConversationEventStream, noop_agent and
// conversation_agent_from_factory.
void add_voice_conversations(Module& m);

}  // namespace kelvo::py
