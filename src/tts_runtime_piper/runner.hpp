#pragma once
// The Piper on-device engine, present in this build as a stub: a complete backend whose
// audio-producing operations refuse with the build feature that would provide the engine.
#include <optional>
#include <string>
#include <vector>

#include "tts_core/interfaces.hpp"

namespace kelvo::tts_runtime_piper {

struct PiperVoice {
  std::string id;
  std::string onnx_path;
  std::string config_path;
  std::optional<std::string> language;
};

struct PiperConfig {
  std::vector<PiperVoice> voices;
  float length_scale = 1.0f;
  float noise_scale = 0.667f;
  float noise_w = 0.8f;
  bool use_gpu = false;
};

inline constexpr std::string_view kLogTarget = "kelvo_agents_tts_runtime_piper::runner";

class PiperRunner final : public tts_core::TextToSpeech {
 public:
  // Never fails; logs a warning that the engine is not built in, on every construction.
  explicit PiperRunner(PiperConfig config);

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::LocalModel; }
  // Refusals by request and voice kind; a library voice gets ModelLoad naming it.
  Task<stt_core::SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const PiperConfig& config() const noexcept { return config_; }

 private:
  PiperConfig config_;
};

}  // namespace kelvo::tts_runtime_piper
