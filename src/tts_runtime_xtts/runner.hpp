#pragma once
// The XTTS (version 2) engine, reached over HTTP on a server next to the host, present in
// this build as a stub: a complete backend whose operations refuse with the build feature
// that would provide the client.
#include <optional>
#include <string>

#include "tts_core/interfaces.hpp"

namespace kelvo::tts_runtime_xtts {

struct XttsConfig {
  // An absolute URL.
  std::string endpoint;
  std::optional<std::string> default_speaker;
  std::string default_language = "en";
  std::optional<std::string> bearer_token;

  // The loopback server on port 8020, root path.
  static XttsConfig defaults();
};

inline constexpr std::string_view kLogTarget = "kelvo_agents_tts_runtime_xtts::runner";

class XttsRunner final : public tts_core::TextToSpeech {
 public:
  // Never fails; logs a warning that the client is not built in, on every construction.
  explicit XttsRunner(XttsConfig config);

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Hybrid; }
  // Every request, whatever its kind, fails with the same ModelLoad text.
  Task<stt_core::SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  Task<stt_core::SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const XttsConfig& config() const noexcept { return config_; }

 private:
  XttsConfig config_;
};

}  // namespace kelvo::tts_runtime_xtts
