#pragma once
// The OpenAI speech-to-text runtime's configuration.
#include <optional>
#include <string>
#include <vector>

#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/retry.hpp"

namespace kelvo::stt_runtime_openai {

// The service's public API base address; its path ends in a slash so that joining keeps it.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1/";

struct OpenAiSttConfig {
  stt_remote_core::HttpSettings timeouts;  // 120, 10, 60
  stt_remote_core::ApiKeySource api_key = stt_remote_core::ApiKeySource::env("OPENAI_API_KEY");
  std::string base_url = std::string(kOpenAiBaseUrl);
  std::string model = "whisper-1";
  std::optional<std::string> organization;
  std::optional<std::string> language;
  stt_remote_core::RetryPolicy retry;  // 250, 8000, 3, 2.0
  // PEM roots trusted instead of the system's, for a private authority; never set by the
  // Python factories.
  std::optional<std::string> tls_roots_pem;
};

}  // namespace kelvo::stt_runtime_openai
