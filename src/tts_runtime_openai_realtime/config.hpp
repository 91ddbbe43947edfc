#pragma once
// Configuration of the OpenAI realtime backend.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/ws_connect.hpp"

namespace kelvo::tts_runtime_openai_realtime {

inline constexpr std::string_view kApiKeyVariable = "OPENAI_API_KEY";

struct OpenAiRealtimeConfig {
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env(std::string(kApiKeyVariable));
  // Sent as the "model" query parameter of every connection.
  std::string model = "gpt-4o-realtime-preview";
  // The session's voice unless the caller's options name one.
  std::string voice = "alloy";
  // The session's instructions unless the caller's options give some.
  std::optional<std::string> instructions;
  // The realtime WebSocket endpoint (a built-in "wss" constant whose path ends in
  // "/v1/realtime"); the model query is appended to it.
  std::string endpoint;
  std::vector<std::string> modalities = {"audio", "text"};
  // Roots trusted for the TLS connection: the system's unless given (tests).
  stt_remote_core::TlsTrust tls;

  static OpenAiRealtimeConfig defaults();
};

}  // namespace kelvo::tts_runtime_openai_realtime
