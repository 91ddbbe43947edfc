#pragma once
// The OpenAI speech-to-text runtime: batch transcription only, one multipart POST to
// "audio/transcriptions" per attempt.
#include <memory>
#include <string_view>

#include "stt_core/stt_runtime.hpp"
#include "stt_runtime_openai/batch_driver.hpp"
#include "stt_runtime_openai/config.hpp"

namespace kelvo::stt_runtime_openai {

const stt_core::Capabilities& openai_capabilities();

class OpenAiSttRunner final : public stt_core::SttRuntime {
 public:
  // Builds the HTTP client; its failure comes back unchanged and no runner exists.
  static stt_core::SttResult<std::shared_ptr<OpenAiSttRunner>> create(OpenAiSttConfig config);

  const OpenAiSttConfig& config() const noexcept { return config_; }
  const stt_core::Capabilities& capabilities() const override { return openai_capabilities(); }
  stt_core::SttBackendKind backend_kind() const override { return stt_core::SttBackendKind::openai(); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Rest; }
  Task<stt_core::SttResult<stt_core::Transcript>> transcribe(stt_core::AudioInput input,
                                                             stt_core::TranscribeOptions options) const override;
  // Unsupported("streaming_push").
  Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open_stream(stt_core::StreamOptions options) const override;

  OpenAiSttRunner(OpenAiSttConfig config, stt_remote_core::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}

 private:
  OpenAiSttConfig config_;
  stt_remote_core::HttpClient client_;
};

// One request: the audio (a file is read again by every attempt) as the "file" part, then
// "model", "response_format", "language", "prompt" and "timestamp_granularities[]". The
// format is "verbose_json", with word timings unless the call's extra turns them off; for a
// model that answers only in "json" (answers_only_json), "json" without timings.
Task<stt_core::SttResult<AttemptReply>> openai_transcribe_attempt(AttemptRequest request);

// gpt-4o-transcribe and gpt-4o-mini-transcribe, and their dated snapshots
// ("gpt-4o-transcribe-2025-03-20"): the models that take no other response format than "json".
bool answers_only_json(std::string_view model);

// The format of a file by its extension, without regard to case (wav when unknown).
stt_core::AudioFormat format_of_path(const std::filesystem::path& path);


}  // namespace kelvo::stt_runtime_openai
