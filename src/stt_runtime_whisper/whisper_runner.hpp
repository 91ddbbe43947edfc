#pragma once
// The local whisper engine as this build has it: without the engine. It can be configured and
// announces its capabilities, but every transcription fails with a model-load error saying how
// to enable the engine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "stt_core/stt_runtime.hpp"

namespace kelvo::stt_runtime_whisper {

struct WhisperConfig {
  std::filesystem::path model_path;
  std::optional<std::string> language;
  std::uint16_t n_threads = 4;
  std::uint16_t beam_size = 1;
  bool gpu = false;
};

inline constexpr std::string_view kLogTarget = "kelvo_agents_stt_runtime_whisper::runner";
inline constexpr std::string_view kMissingModel =
    "WhisperRunner::new: model_path does not exist (the `whisper-cpp` feature is also disabled, so this won't load anything)";

const stt_core::Capabilities& whisper_capabilities();

class WhisperRunner final : public stt_core::SttRuntime {
 public:
  // Never fails: a model path that does not exist (or cannot be examined) only logs one warning
  // with the path's debug text in the field `path`.
  explicit WhisperRunner(WhisperConfig config);

  const WhisperConfig& config() const noexcept { return config_; }
  const stt_core::Capabilities& capabilities() const override { return whisper_capabilities(); }
  stt_core::SttBackendKind backend_kind() const override { return stt_core::SttBackendKind::whisper_local(); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::LocalModel; }
  // Unsupported("diarization") when asked to diarize, else ModelLoad naming the missing engine.
  Task<stt_core::SttResult<stt_core::Transcript>> transcribe(stt_core::AudioInput input,
                                                             stt_core::TranscribeOptions options) const override;
  // Unsupported("streaming_push").
  Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open_stream(stt_core::StreamOptions options) const override;

 private:
  WhisperConfig config_;
};

// The processors available to the program, or 4 when that cannot be told.
std::uint16_t default_thread_count();

}  // namespace kelvo::stt_runtime_whisper
