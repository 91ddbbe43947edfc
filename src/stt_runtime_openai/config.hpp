#pragma once
// The OpenAI speech-to-text runtime's configuration and the records of its verbose reply.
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
};

struct VerboseWord {
  std::string word;
  float start = 0.0f;  // seconds
  float end = 0.0f;
};

struct VerboseSegment {
  std::string text;
  float start = 0.0f;  // seconds
  float end = 0.0f;
  std::optional<float> avg_logprob;
};

struct VerboseTranscription {
  std::string text;
  std::optional<std::string> language;
  std::optional<float> duration;  // seconds
  std::vector<VerboseWord> words;
  std::vector<VerboseSegment> segments;
};

}  // namespace kelvo::stt_runtime_openai
