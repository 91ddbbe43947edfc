#pragma once
// A backend that needs no service and no model: silence as long as the input, streamed in
// 100 ms pieces, and a realtime session that answers every call with fixed events. Audio
// bytes of the mock (stream chunks, realtime audio) are little-endian 32-bit float zeros,
// mono, at the mock's rate.
#include <cstdint>
#include <memory>
#include <mutex>

#include "tts_core/interfaces.hpp"

namespace kelvo::tts_core {

class MockTts final : public TextToSpeech {
 public:
  // Chunks are sample_rate / 10 samples long, so the rate must be at least 10.
  explicit MockTts(std::uint32_t sample_rate = 16000, std::uint32_t extra_silence_ms = 0)
      : sample_rate_(sample_rate), extra_silence_ms_(extra_silence_ms) {}

  const Capabilities& capabilities() const override;
  TtsBackendKind backend_kind() const override;
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }
  // Never fail.
  Task<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  // Every chunk is queued before the stream is returned.
  Task<SttResult<SynthesisStreamPtr>> synthesize_stream(SynthesisRequest request) const override;
  // The options are ignored.
  Task<SttResult<RealtimeSessionPtr>> open_realtime(RealtimeOptions options) const override;

  // Samples of silence for `request`: max(chars / 80, 0.1) + extra / 1000 seconds at the
  // mock's rate, in 32-bit float arithmetic, truncated.
  std::size_t sample_count(const SynthesisRequest& request) const;
  AudioOutput synthesize_now(const SynthesisRequest& request) const;
  SynthesisStreamPtr stream_now(const SynthesisRequest& request) const;

 private:
  std::uint32_t sample_rate_;
  std::uint32_t extra_silence_ms_;
};

// Every character that is not White_Space becomes one token, in order; the ipa is the tokens
// joined. The language is ignored; it never fails.
class MockPhonemizer final : public Phonemizer {
 public:
  Task<SttResult<PhonemizedText>> phonemize(std::string text, std::string language) const override;
  static PhonemizedText phonemize_now(std::string_view text);
};

}  // namespace kelvo::tts_core
