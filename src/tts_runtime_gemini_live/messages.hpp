#pragma once
// The Gemini Live wire messages: the client messages (compact JSON, the members of every
// object in ascending byte order) and the server envelope the session reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt_core/bytes.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_runtime_gemini_live {

// ---- Client messages -------------------------------------------------------------------------

// {"setup": {"generation_config": {"response_modalities", "speech_config": {"voice_config":
// {"prebuilt_voice_config": {"voice_name"}}}}, "model", "system_instruction"?: {"parts":
// [{"text"}]}}}; the system instruction only when instructions are given (also empty ones).
std::string setup_message(const std::string& model, const std::string& voice,
                          const std::optional<std::string>& instructions,
                          const std::vector<std::string>& response_modalities);
// {"client_content": {"turn_complete": true, "turns": [{"parts": [{"text"}], "role": "user"}]}}.
std::string text_message(const std::string& text);
// {"realtime_input": {"media_chunks": [{"data": base64, "mime_type": "audio/pcm;rate=16000"}]}}.
std::string audio_message(const stt_core::Bytes& audio);
// {"client_content": {"turn_complete": true, "turns": []}}.
std::string interrupt_message();

// ---- Server messages -------------------------------------------------------------------------

struct InlineData {
  std::string mime_type;
  std::string data;
};
struct Part {
  std::optional<InlineData> inline_data;
  std::optional<std::string> text;
};
struct ModelTurn {
  std::vector<Part> parts;
};
struct TranscriptionPart {
  std::string text;
};
struct ServerContent {
  std::optional<ModelTurn> model_turn;
  std::optional<TranscriptionPart> input_transcription;
  std::optional<TranscriptionPart> output_transcription;
  std::optional<bool> interrupted;
  std::optional<bool> turn_complete;
};
struct ServerEnvelope {
  std::optional<ServerContent> server_content;
};

// Members not listed are skipped at every level; a repeated listed member, a missing required
// one, a value of the wrong type or trailing text make the whole message invalid (nothing).
std::optional<ServerEnvelope> parse_envelope(std::string_view text);

// What one server message publishes, in this order: per model-turn part its audio (inline data
// whose type starts with "audio/", numbered by `seq`, which advances for every such part, also
// when its base64 does not decode into bytes, which gives empty audio) and its text (not
// final); the input transcription (final); the output transcription (final); barge_in when
// interrupted. An invalid message, or one without server content, publishes nothing.
void map_server_message(std::string_view text, std::uint64_t& seq, std::vector<tts_core::RealtimeItem>& out);

}  // namespace kelvo::tts_runtime_gemini_live
