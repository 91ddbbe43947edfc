#pragma once
// The ElevenLabs conversational-agent session: the service's agent listens to pushed audio,
// transcribes it, answers with text and speaks the answer. Audio passes through unchanged both
// ways (pushed bytes go out as base64 text; received audio is the decoded base64).
//
// The socket is owned by the tasks of tts_ws_session/ws_session.hpp. The session sends no
// initiation or configuration message, ever: its only client message is one
// {"user_audio_chunk"} per non-empty pushed buffer. Server messages map to events:
// "audio" → audio_out (numbered from 0; undecodable base64 gives empty bytes and still uses its
// number), "user_transcript" → inbound_transcript (final), "agent_response" and
// "agent_response_correction" → outbound_text (final; nothing without the text),
// "interruption" → barge_in; "conversation_initiation_metadata", "ping" (no reply) and other
// types → nothing; a text that does not parse → Transport "convai parse: {}" and reading goes
// on.
#include <optional>
#include <string>

#include "stt_remote_core/ws_connect.hpp"
#include "tts_core/interfaces.hpp"
#include "tts_runtime_elevenlabs/config.hpp"

namespace kelvo::tts_runtime_elevenlabs {

// What ElevenLabsRunner::open_realtime opens. The agent id is the configuration's when set,
// else the string member "agent_id" of an object `extra` (anything else counts as missing),
// else the call fails with Internal "Conversational AI requires an agent_id (set
// ELEVENLABS_AGENT_ID or pass extra={"agent_id": ...})". Connects to convai_base with
// "agent_id={form-encoded id}" appended to its query and the one header "xi-api-key"; key and
// connector failures come back unchanged. The other options are ignored.
Task<stt_core::SttResult<tts_core::RealtimeSessionPtr>> open_convai_session(ElevenLabsConfig config,
                                                                             tts_core::RealtimeOptions options,
                                                                             stt_remote_core::TlsTrust trust = {});

}  // namespace kelvo::tts_runtime_elevenlabs
