#pragma once
// The ElevenLabs backend: speech and sound effects over HTTPS, and speech streamed while the
// reply is still arriving.
#include <memory>
#include <optional>
#include <string>

#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/ws_connect.hpp"
#include "tts_core/interfaces.hpp"
#include "tts_runtime_elevenlabs/config.hpp"

namespace kelvo::tts_runtime_elevenlabs {

using stt_core::SttResult;

class ElevenLabsRunner final : public tts_core::TextToSpeech {
 public:
  // Builds the shared HTTP client (its error comes back unchanged). `trusted_ca_pem` replaces
  // the system's roots, for tests against a private authority.
  static SttResult<std::shared_ptr<ElevenLabsRunner>> create(ElevenLabsConfig config,
                                                             std::optional<std::string> trusted_ca_pem = std::nullopt);

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Hybrid; }

  // Text: text-to-speech under the retry policy. SoundEffect: sound generation, one attempt.
  // Dialogue, and voices other than library voices, are refused before any other work.
  Task<SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  // One streamed POST, no retry; see tts_core/body_stream.hpp for the chunks.
  Task<SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  // A conversational-agent session (convai_session.hpp), trusting what the HTTP client trusts.
  Task<SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const ElevenLabsConfig& config() const noexcept { return config_; }

  ElevenLabsRunner(ElevenLabsConfig config, stt_remote_core::HttpClient client,
                   stt_remote_core::TlsTrust trust = {})
      : config_(std::move(config)), client_(std::move(client)), trust_(std::move(trust)) {}

 private:
  Task<SttResult<tts_core::AudioOutput>> speak(tts_core::requests::Text request, std::string voice_id) const;
  Task<SttResult<tts_core::AudioOutput>> sound_effect(tts_core::requests::SoundEffect request) const;

  ElevenLabsConfig config_;
  stt_remote_core::HttpClient client_;
  stt_remote_core::TlsTrust trust_;
};

// The JSON bodies, members in declared order, absent optionals left out.
// {"text", "model_id", "voice_settings"?}: voice settings only when the request has a style,
// a pitch or a rate: fixed stability 0.5 and similarity_boost 0.75, plus style 0.5 only with
// a style. Fails with Internal "serialize: {}".
SttResult<std::string> speech_body(const tts_core::requests::Text& request, const std::string& model);
// {"text", "duration_seconds"?, "prompt_influence"?}: the prompt influence comes from a
// number under "prompt_influence" in an object `extra`.
SttResult<std::string> sound_body(const tts_core::requests::SoundEffect& request);

}  // namespace kelvo::tts_runtime_elevenlabs
