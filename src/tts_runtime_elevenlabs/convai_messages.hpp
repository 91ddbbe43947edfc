#pragma once
// The messages of the ElevenLabs conversational-agent service: what its server sends (read by
// the conversational session) and the one message the client sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "stt_core/bytes.hpp"

namespace kelvo::tts_runtime_elevenlabs {

struct ConvaiAudioEvent {
  std::string audio_base_64;
  std::optional<std::uint64_t> event_id;  // read, not used
};
struct ConvaiTextEvent {
  std::optional<std::string> agent_response;
  std::optional<std::string> corrected_response;
  // The name under which the service itself sends a correction.
  std::optional<std::string> corrected_agent_response;
};
struct ConvaiTranscriptEvent {
  std::string user_transcript;
};

namespace convai {
struct InitMeta {
  std::optional<std::string> conversation_id;
};
struct Audio {
  ConvaiAudioEvent audio_event;
};
struct UserTranscript {
  ConvaiTranscriptEvent user_transcription_event;
};
struct AgentResponse {
  ConvaiTextEvent agent_response_event;
};
struct AgentCorrection {
  ConvaiTextEvent agent_response_correction_event;
};
struct Interruption {};
struct Ping {
  json::Value ping_event;  // kept whole, not interpreted
};
// Any other "type".
struct Other {};
}  // namespace convai

using ConvaiMessage = std::variant<convai::InitMeta, convai::Audio, convai::UserTranscript, convai::AgentResponse,
                                   convai::AgentCorrection, convai::Interruption, convai::Ping, convai::Other>;

// One server text message: one JSON value (whitespace may follow) whose string member "type",
// wherever it stands, picks the variant (unknown tags: Other); members not listed are skipped;
// a missing required member or a repeated one fails. The error is the JSON reader's text.
boost::system::result<ConvaiMessage, std::string> parse_convai_message(std::string_view text);

// {"user_audio_chunk": the bytes in padded standard base64}.
std::string convai_audio_message(const stt_core::Bytes& audio);

}  // namespace kelvo::tts_runtime_elevenlabs
