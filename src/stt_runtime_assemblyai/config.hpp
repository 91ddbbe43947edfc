#pragma once
// The AssemblyAI runtime's configuration.
#include <optional>
#include <string>
#include <string_view>

#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/retry.hpp"

namespace kelvo::stt_runtime_assemblyai {

// The service's public endpoints. No environment variable overrides them.
inline constexpr std::string_view kAssemblyRestBase = "https://api.assemblyai.com/v2/";
inline constexpr std::string_view kAssemblyWsBase = "wss://streaming.assemblyai.com/v3/ws";

struct AssemblyAiConfig {
  stt_remote_core::HttpSettings timeouts;  // 120, 10, 60
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env("ASSEMBLYAI_API_KEY");
  std::string rest_base = std::string(kAssemblyRestBase);  // "upload", "transcript", "transcript/{id}"
  std::string ws_base = std::string(kAssemblyWsBase);      // live sessions
  std::string model = "universal";
  std::optional<std::string> language;
  stt_remote_core::RetryPolicy retry;  // 250, 8000, 3, 2.0; the upload only
  bool speaker_labels = false;
  // PEM roots trusted instead of the system's, for a private authority; never set by the
  // Python factories.
  std::optional<std::string> tls_roots_pem;
};

}  // namespace kelvo::stt_runtime_assemblyai
