#pragma once
// The Kokoro on-device engine, present in this build as a stub: a complete backend whose
// audio-producing operations refuse with the build feature that would provide the engine.
#include <string>

#include "tts_core/interfaces.hpp"

namespace kelvo::tts_runtime_kokoro {

struct KokoroConfig {
  std::string model_path;
  std::string voices_path;
  std::string default_voice;
  float speed = 0.0f;
  bool use_gpu = false;
};

inline constexpr std::string_view kLogTarget = "kelvo_agents_tts_runtime_kokoro::runner";

class KokoroRunner final : public tts_core::TextToSpeech {
 public:
  // Never fails; logs a warning that the engine is not built in, on every construction.
  explicit KokoroRunner(KokoroConfig config);

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::LocalModel; }
  // Refusals by request and voice kind, then ModelLoad naming the library voice.
  Task<stt_core::SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const KokoroConfig& config() const noexcept { return config_; }

 private:
  KokoroConfig config_;
};

}  // namespace kelvo::tts_runtime_kokoro
