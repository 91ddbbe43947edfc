#pragma once
// The MOSS engine (served over HTTP by a server next to the program), present in this build
// as a stub: a complete backend whose operations refuse with the build feature that would
// provide the client.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tts_core/interfaces.hpp"

namespace kelvo::tts_runtime_moss {

enum class MossVariant : std::uint8_t { Delay8b, Local1_7b, Tssd, VoiceGenerator, SoundEffect, Realtime };

// "delay_8b", "local_1_7b", "tssd", "voice_generator", "sound_effect", "realtime".
std::string_view moss_variant_name(MossVariant variant) noexcept;
// Exact, case-sensitive match of a name above.
std::optional<MossVariant> parse_moss_variant(std::string_view name) noexcept;

struct MossConfig {
  // An absolute URL; the default is the loopback server on port 30000.
  std::string endpoint = "http://127.0.0.1:30000/";
  std::optional<std::string> default_voice;
  std::optional<std::string> bearer_token;
  MossVariant variant = MossVariant::Local1_7b;
};

inline constexpr std::string_view kLogTarget = "kelvo_agents_tts_runtime_moss::runner";

class MossRunner final : public tts_core::TextToSpeech {
 public:
  // Never fails; logs a warning that the client is not built in, on every construction.
  explicit MossRunner(MossConfig config);

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Hybrid; }
  // Every request, whatever its kind, fails with the same ModelLoad text.
  Task<stt_core::SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const MossConfig& config() const noexcept { return config_; }

 private:
  MossConfig config_;
};

}  // namespace kelvo::tts_runtime_moss
