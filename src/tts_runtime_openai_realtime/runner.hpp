#pragma once
// The OpenAI realtime backend: a conversational voice session over one WebSocket connection
// per open_realtime, and nothing else (no batch or streamed synthesis).
//
// A session's socket is owned by the tasks of tts_ws_session/ws_session.hpp, plus one task of
// its own that queues the session settings ("session.update"). open_realtime waits until that
// task has queued them, so the settings are always the first frame the service receives, ahead
// of anything the caller pushes.
#include <memory>

#include "tts_core/interfaces.hpp"
#include "tts_runtime_openai_realtime/config.hpp"

namespace kelvo::tts_runtime_openai_realtime {

using stt_core::SttResult;

class OpenAiRealtimeRunner final : public tts_core::TextToSpeech {
 public:
  explicit OpenAiRealtimeRunner(OpenAiRealtimeConfig config) : config_(std::move(config)) {}

  const tts_core::Capabilities& capabilities() const override;
  tts_core::TtsBackendKind backend_kind() const override;
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Websocket; }

  // Unsupported "openai realtime: use open_realtime() — this backend has no batch surface".
  Task<SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override;
  // Unsupported "... no streaming-batch surface".
  Task<SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest request) const override;
  // Connects to the endpoint with "?model={model}", the headers "Authorization: Bearer {key}"
  // and "OpenAI-Beta: realtime=v1" in this order, and starts a session whose voice and
  // instructions come from the options, else from the configuration (no instructions: the
  // empty text). A key that cannot be resolved fails before any connection attempt; connector
  // failures come back unchanged.
  Task<SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override;

  const OpenAiRealtimeConfig& config() const noexcept { return config_; }

 private:
  OpenAiRealtimeConfig config_;
};

}  // namespace kelvo::tts_runtime_openai_realtime
