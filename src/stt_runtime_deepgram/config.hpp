#pragma once
// The Deepgram runtime's configuration.
#include <optional>
#include <string>
#include <string_view>

#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/retry.hpp"

namespace kelvo::stt_runtime_deepgram {

// The service's public endpoints. No environment variable overrides them.
inline constexpr std::string_view kDeepgramRestBase = "https://api.deepgram.com/v1/";
inline constexpr std::string_view kDeepgramWsBase = "wss://api.deepgram.com/v1/listen";

struct DeepgramConfig {
  stt_remote_core::HttpSettings timeouts;  // 120, 10, 60
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env("DEEPGRAM_API_KEY");
  std::string rest_base = std::string(kDeepgramRestBase);  // batch: joined with "listen"
  std::string ws_base = std::string(kDeepgramWsBase);      // live sessions
  std::string model = "nova-3";
  std::optional<std::string> language;
  std::optional<std::string> tier;
  stt_remote_core::RetryPolicy retry;  // 250, 8000, 3, 2.0
  // PEM roots trusted instead of the system's, for a private authority; never set by the
  // Python factories.
  std::optional<std::string> tls_roots_pem;
};

}  // namespace kelvo::stt_runtime_deepgram
