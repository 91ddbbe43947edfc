#pragma once
// Configuration of the OpenAI speech backend, its bearer value and its response formats.
#include <optional>
#include <string>
#include <string_view>

#include "stt_core/audio_format.hpp"
#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/retry.hpp"

namespace kelvo::tts_runtime_openai {

inline constexpr std::string_view kApiKeyVariable = "OPENAI_API_KEY";

struct OpenAiTtsConfig {
  // Total request, connect and read limits in whole seconds (120, 10, 60).
  stt_remote_core::HttpSettings timeouts;
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env(std::string(kApiKeyVariable));
  // The service's v1 REST base (HTTPS, ending in "/v1/"), a built-in constant.
  std::string base_url;
  // Used when a request names no model.
  std::string model = "tts-1";
  // Read by nothing: requests carry their own voice.
  std::string voice = "alloy";
  // Sent when a request names no output format, as it stands.
  std::string response_format = "mp3";
  // Sent as "OpenAI-Organization" when present.
  std::optional<std::string> organization;
  // Used when a request gives no rate.
  std::optional<float> speed;
  // Batch synthesis only; streaming makes exactly one attempt.
  stt_remote_core::RetryPolicy retry;

  static OpenAiTtsConfig defaults();
};

// "Bearer {key}"; the key source's buffer is zeroed and released; its error comes back
// unchanged.
stt_core::SttResult<std::string> openai_speech_bearer(const OpenAiTtsConfig& config);

// The response format sent for a request's optional output format: pcm "pcm", wav "wav", flac
// "flac", opus "opus", aac "aac", any other kind "mp3", none the configured text.
std::string response_format_for(const std::optional<stt_core::AudioFormat>& requested, const std::string& configured);

// The format a response format text stands for, compared byte for byte: "pcm" mono 16-bit PCM
// at 24000 Hz, "wav", "aac", "opus", "flac", and mp3 for anything else ("Opus" included).
stt_core::AudioFormat openai_speech_format(std::string_view response_format);

}  // namespace kelvo::tts_runtime_openai
