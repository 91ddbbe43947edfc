#pragma once
// The Gemini Live backend: realtime sessions over one WebSocket connection per open_realtime,
// and nothing else (no batch or streamed synthesis).
//
// The API key travels in the URL's query ("key"), the only place the service takes it. That
// URL is therefore a secret: it is never part of an error text or a log record, and the
// buffers holding it are zeroed once the connection attempt is over.
#include <memory>

#include "tts_core/interfaces.hpp"
#include "tts_runtime_gemini_live/config.hpp"

namespace kelvo::tts_runtime_gemini_live {

using stt_core::SttResult;

class GeminiLiveRunner final : public tts_core::TextToSpeech {
 public:
  explicit GeminiLiveRunner(GeminiLiveConfig config) : config_(std::move(config)) {}

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Websocket; }

  // Unsupported "gemini live: use open_realtime() — this backend has no batch surface".
  Task<SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  // Unsupported "... no streaming-batch surface".
  Task<SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  // Resolves the key (its failure comes back before any connection attempt), connects to
  // ws_base with "?key={form-encoded key}" and no extra header, and starts a session whose
  // setup message is queued before this returns: it is always the first frame the service
  // gets. The voice comes from the options (an empty one too), else the configuration; the
  // instructions likewise (none at all: no system instruction). Language, temperature and
  // extra are not used.
  Task<SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const GeminiLiveConfig& config() const noexcept { return config_; }

 private:
  GeminiLiveConfig config_;
};

}  // namespace kelvo::tts_runtime_gemini_live
