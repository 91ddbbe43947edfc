#pragma once
// The AssemblyAI runtime: batch transcription by upload, create and poll over REST, and live
// sessions over the service's streaming WebSocket.
#include <chrono>
#include <memory>

#include "stt_core/stt_runtime.hpp"
#include "stt_runtime_assemblyai/config.hpp"
#include "stt_runtime_assemblyai/mapping.hpp"
#include "stt_runtime_assemblyai/records.hpp"

namespace kelvo::stt_runtime_assemblyai {

const stt_core::Capabilities& assemblyai_capabilities();

class AssemblyAiRunner final : public stt_core::SttRuntime {
 public:
  // Builds the HTTP client; its failure comes back unchanged and no runner exists.
  static stt_core::SttResult<std::shared_ptr<AssemblyAiRunner>> create(AssemblyAiConfig config);

  const AssemblyAiConfig& config() const noexcept { return config_; }
  const stt_core::Capabilities& capabilities() const override { return assemblyai_capabilities(); }
  stt_core::SttBackendKind backend_kind() const override { return stt_core::SttBackendKind::assemblyai(); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Hybrid; }
  // Reads language, model, diarize and punctuation. The upload alone is retried; the key is
  // resolved before the upload and again before the create request. Polls follow the waits
  // 250, 500, 1000, 2000, 4000 ms and then 5000 ms, without limit.
  Task<stt_core::SttResult<stt_core::Transcript>> transcribe(stt_core::AudioInput input,
                                                             stt_core::TranscribeOptions options) const override;
  Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open_stream(stt_core::StreamOptions options) const override;

  AssemblyAiRunner(AssemblyAiConfig config, stt_remote_core::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}

 private:
  AssemblyAiConfig config_;
  stt_remote_core::HttpClient client_;
};

// The pieces, for callers and tests.
// The service's own code for a language of the capability table: "en-US", "en-AU" and
// "en-GB" are en_us, en_au and en_uk there; every other text goes as given.
std::string service_language_code(const std::string& language);
TranscriptRequest create_request(const AssemblyAiConfig& config, const stt_core::TranscribeOptions& options, std::string upload_url);
std::vector<std::pair<std::string, std::string>> live_query(const AssemblyAiConfig& config, const stt_core::StreamOptions& options);
// The waits between polls, each from the one before: doubled, at most 5 s.
std::chrono::milliseconds next_poll_wait(std::chrono::milliseconds wait);

}  // namespace kelvo::stt_runtime_assemblyai
