#pragma once
// The Deepgram runtime: batch transcription in one POST of the raw audio to "listen", and live
// sessions over the service's WebSocket.
#include <memory>

#include "stt_core/stt_runtime.hpp"
#include "stt_runtime_deepgram/config.hpp"
#include "stt_runtime_deepgram/mapping.hpp"
#include "stt_runtime_deepgram/records.hpp"

namespace kelvo::stt_runtime_deepgram {

const stt_core::Capabilities& deepgram_capabilities();

class DeepgramRunner final : public stt_core::SttRuntime {
 public:
  // Builds the HTTP client; its failure comes back unchanged and no runner exists.
  static stt_core::SttResult<std::shared_ptr<DeepgramRunner>> create(DeepgramConfig config);

  const DeepgramConfig& config() const noexcept { return config_; }
  const stt_core::Capabilities& capabilities() const override { return deepgram_capabilities(); }
  stt_core::SttBackendKind backend_kind() const override { return stt_core::SttBackendKind::deepgram(); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Hybrid; }
  // Reads model, language, diarize, punctuation and profanity_filter; the rest is not used.
  Task<stt_core::SttResult<stt_core::Transcript>> transcribe(stt_core::AudioInput input,
                                                             stt_core::TranscribeOptions options) const override;
  Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open_stream(stt_core::StreamOptions options) const override;

  DeepgramRunner(DeepgramConfig config, stt_remote_core::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}

 private:
  DeepgramConfig config_;
  stt_remote_core::HttpClient client_;
};

// The request pieces, for callers and tests: the batch query pairs in their order, the live
// URL's pairs, the content type of a file or of stated bytes.
std::vector<std::pair<std::string, std::string>> batch_query(const DeepgramConfig& config, const stt_core::TranscribeOptions& options);
std::vector<std::pair<std::string, std::string>> live_query(const DeepgramConfig& config, const stt_core::StreamOptions& options);
std::string file_content_type(const std::filesystem::path& path);
std::string_view format_content_type(const stt_core::AudioFormat& format);

}  // namespace kelvo::stt_runtime_deepgram
