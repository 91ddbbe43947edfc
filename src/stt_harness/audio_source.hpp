#pragma once
// The harness's view of a recording: 100 ms chunks of mono audio, as floats and as 16-bit PCM.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.hpp"
#include "stt_core/audio_input.hpp"
#include "stt_core/bytes.hpp"
#include "stt_harness/harness_error.hpp"

namespace kelvo::stt_harness {

struct SourceChunk {
  std::optional<std::vector<float>> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  // The same samples as signed 16-bit little-endian PCM.
  stt_core::Bytes bytes;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The next chunk, or nothing once the recording is exhausted.
  virtual Task<HarnessResult<std::optional<SourceChunk>>> next_chunk() = 0;
  // The format of the chunks' bytes.
  virtual stt_core::AudioFormat format() const = 0;
};
using AudioSourcePtr = std::unique_ptr<AudioSource>;

// A whole recording held as mono floats. Two or more channels are averaged per whole frame
// (trailing samples of a partial frame dropped); a rate of 0 or 1 becomes 1; a chunk holds
// max(rate / 10, 1) samples. Floats become 16-bit samples clamped to [-1, 1] × 32767 and cut
// toward zero; NaN becomes 0.
class PcmAudioSource final : public AudioSource {
 public:
  explicit PcmAudioSource(stt_core::PcmAudio pcm);

  Task<HarnessResult<std::optional<SourceChunk>>> next_chunk() override;
  std::optional<SourceChunk> next_chunk_now();
  // PCM, 16-bit, the source's rate, one channel.
  stt_core::AudioFormat format() const override;

  std::size_t chunk_samples() const noexcept { return chunk_samples_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  const std::vector<float>& samples() const noexcept { return samples_; }

 private:
  std::vector<float> samples_;
  std::size_t position_ = 0;
  std::size_t chunk_samples_ = 1;
  std::uint32_t sample_rate_ = 1;
};

// One 16-bit sample from a float: clamped, scaled by 32767, cut toward zero; NaN gives 0.
std::int16_t to_i16(float x) noexcept;

// PCM input goes straight to a PcmAudioSource; anything else is decoded first (blocking, so
// tasks run this on the blocking pool). A decoding failure is Stt with the decoder's error.
HarnessResult<AudioSourcePtr> audio_source_from_input(stt_core::AudioInput input);

}  // namespace kelvo::stt_harness
