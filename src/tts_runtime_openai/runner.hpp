#pragma once
// The OpenAI speech backend: one HTTPS request to the speech endpoint, whole (under the retry
// policy) or streamed (one attempt).
#include <memory>
#include <optional>
#include <string>

#include "stt_remote_core/http_client.hpp"
#include "tts_core/interfaces.hpp"
#include "tts_runtime_openai/config.hpp"

namespace kelvo::tts_runtime_openai {

using stt_core::SttResult;

class OpenAiTtsRunner final : public tts_core::TextToSpeech {
 public:
  // Builds the shared HTTP client (its error comes back unchanged). `trusted_ca_pem` replaces
  // the system's roots, for tests against a private authority.
  static SttResult<std::shared_ptr<OpenAiTtsRunner>> create(OpenAiTtsConfig config,
                                                            std::optional<std::string> trusted_ca_pem = std::nullopt);

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Rest; }

  Task<SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  Task<SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  // Always refused, without contacting anything.
  Task<SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const OpenAiTtsConfig& config() const noexcept { return config_; }

  OpenAiTtsRunner(OpenAiTtsConfig config, stt_remote_core::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}

 private:
  struct Prepared;
  SttResult<Prepared> prepare(const tts_core::SynthesisRequest& request) const;

  OpenAiTtsConfig config_;
  stt_remote_core::HttpClient client_;
};

// The request body, members in order "model", "input", "voice", "response_format", then
// "speed" (shortest 32-bit form; null when not finite) and "instructions" when known.
// Fails with Internal "serialize: {}".
SttResult<std::string> speech_body(const std::string& model, const std::string& input, const std::string& voice,
                                   const std::string& response_format, std::optional<float> speed,
                                   const std::optional<std::string>& instructions);

}  // namespace kelvo::tts_runtime_openai
