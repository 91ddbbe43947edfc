#pragma once
// The OpenAI batch transcription around its single request: the request is checked and the
// endpoint and authorization built once, the attempts run under the retry routine, and the
// service's verbose reply becomes a Transcript.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "stt_core/stt_runtime.hpp"
#include "stt_runtime_openai/records.hpp"
#include "stt_runtime_openai/config.hpp"

namespace kelvo::stt_runtime_openai {

// What one attempt is given: its own copies of everything it sends.
struct AttemptRequest {
  stt_remote_core::HttpClient client;
  std::string endpoint;
  // "Bearer {key}"; the only place the key lives during the call.
  std::shared_ptr<const stt_remote_core::SecretString> authorization;
  std::optional<std::string> organization;
  stt_core::AudioInput input;
  stt_core::TranscribeOptions options;
  std::string default_model;
  std::optional<std::string> default_language;
};

// A successful attempt: the reply and the model name it sent.
struct AttemptReply {
  VerboseTranscription reply;
  std::string model;
};

using Attempt = std::function<Task<stt_core::SttResult<AttemptReply>>(AttemptRequest)>;

// Unsupported("diarization") when asked to diarize, before anything else; Internal "join URL:
// {}" when the base cannot take "audio/transcriptions"; the key source's Auth; else the
// attempts' outcome under the configuration's retry policy.
Task<stt_core::SttResult<stt_core::Transcript>> transcribe_batch(const OpenAiSttConfig& config,
                                                                 stt_remote_core::HttpClient client,
                                                                 stt_core::AudioInput input,
                                                                 stt_core::TranscribeOptions options, Attempt attempt);

}  // namespace kelvo::stt_runtime_openai
