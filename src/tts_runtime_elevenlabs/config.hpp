#pragma once
// Configuration of the ElevenLabs backend and its output-format rule.
#include <optional>
#include <string>
#include <string_view>

#include "stt_core/audio_format.hpp"
#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/retry.hpp"
#include "tts_runtime_elevenlabs/output_format.hpp"

namespace kelvo::tts_runtime_elevenlabs {

inline constexpr std::string_view kApiKeyVariable = "ELEVENLABS_API_KEY";
inline constexpr std::string_view kAgentIdVariable = "ELEVENLABS_AGENT_ID";

struct ElevenLabsConfig {
  // Total request, connect and read limits in whole seconds (120, 10, 60).
  stt_remote_core::HttpSettings timeouts;
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env(std::string(kApiKeyVariable));
  // Built-in constants; no environment variable overrides them.
  std::string rest_base;    // HTTPS, path ending in "v1/": synthesis and sound generation
  std::string ws_base;      // WSS, path ending in "v1/text-to-speech/" (read by nothing)
  std::string convai_base;  // WSS, path "v1/convai/conversation": conversational sessions
  // The model of text-to-speech requests that name none.
  std::string model = "eleven_turbo_v2_5";
  // Read by nothing: requests carry their own voice.
  std::string default_voice_id = "21m00Tcm4TlvDq8ikWAM";
  // The "output_format" query of text-to-speech requests, and what their output reports.
  std::string output_format = "mp3_44100_128";
  std::optional<std::string> agent_id;
  stt_remote_core::RetryPolicy retry;

  // The built-in defaults; the agent id is the value of ELEVENLABS_AGENT_ID now, absent when
  // it is unset or not valid UTF-8.
  static ElevenLabsConfig defaults();
};

// The resolved key as a new string; the key source's buffer is zeroed and released.
stt_core::SttResult<std::string> resolve_elevenlabs_key(const ElevenLabsConfig& config);

}  // namespace kelvo::tts_runtime_elevenlabs
