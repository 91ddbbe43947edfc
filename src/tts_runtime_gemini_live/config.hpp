#pragma once
// Configuration of the Gemini Live backend.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/ws_connect.hpp"

namespace kelvo::tts_runtime_gemini_live {

inline constexpr std::string_view kApiKeyVariable = "GOOGLE_API_KEY";

struct GeminiLiveConfig {
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env(std::string(kApiKeyVariable));
  // The bidirectional streaming endpoint, a built-in "wss" constant without query.
  std::string ws_base;
  std::string model = "models/gemini-2.0-flash-live-001";
  // The session's voice unless the caller's options name one.
  std::string voice = "Puck";
  std::vector<std::string> response_modalities = {"AUDIO"};
  // The session's instructions unless the caller's options give some.
  std::optional<std::string> instructions;
  // Roots trusted for the TLS connection: the system's unless given (tests).
  stt_remote_core::TlsTrust tls;

  static GeminiLiveConfig defaults();
};

}  // namespace kelvo::tts_runtime_gemini_live
