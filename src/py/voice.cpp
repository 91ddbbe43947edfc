#include "py/builders.hpp"
#include "py/voice_conversation.hpp"

namespace kelvo::py {

void build_voice(Module& parent) {
  Module m = Module::create("voice");
  // ---- The voice conversation (after the voice-session classes) ----
  add_conversation_members(m);
  parent.attach(m);
}

}  // namespace kelvo::py
