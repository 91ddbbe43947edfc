#pragma once
// The native voice-activity detectors and diarizers behind the `voice_extras` submodule: their
// interfaces, the audio and span records they use, the energy detector and the mock diarizer.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/task.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::py::voice_native {

// Decoded audio: interleaved 32-bit samples.
struct PcmAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct DiarizationSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::uint8_t speaker_id = 0;
  std::optional<float> confidence;
  friend bool operator==(const DiarizationSpan&, const DiarizationSpan&) = default;
};

// Whether a frame is speech. May change the detector's state: calls are made one at a time.
class Vad {
 public:
  virtual ~Vad() = default;
  virtual bool is_speech(std::span<const float> frame, std::uint32_t sample_rate) = 0;
};

class Diarizer {
 public:
  virtual ~Diarizer() = default;
  // Who speaks when. The audio is the caller's until the task has finished.
  virtual Task<stt_core::SttResult<std::vector<DiarizationSpan>>> diarize(const PcmAudio& audio) const = 0;
};
using DiarizerPtr = std::shared_ptr<const Diarizer>;

// Speech when the frame's root-mean-square level (squares summed in order in 32-bit floats,
// divided by the count) reaches the threshold; an empty frame is never speech. The sample rate
// is not used.
class EnergyVad final : public Vad {
 public:
  explicit EnergyVad(float threshold) : threshold_(threshold) {}
  bool is_speech(std::span<const float> frame, std::uint32_t) override {
    if (frame.empty()) return false;
    float sum = 0.0f;
    for (float s : frame) sum += s * s;
    return threshold_ <= std::sqrt(sum / static_cast<float>(frame.size()));
  }

 private:
  float threshold_;
};

// Consecutive spans of chunk_secs seconds with the speaker cycling from 0, confidence 1.0. A
// NaN or infinite chunk gives one span over the whole audio; a chunk too small to advance the
// start any more ends with one span over the rest. Callers refuse a chunk of zero or less.
class MockDiarizer final : public Diarizer {
 public:
  MockDiarizer(float chunk_secs, std::uint8_t n_speakers)
      : chunk_secs_(chunk_secs), n_speakers_(n_speakers == 0 ? 1 : n_speakers) {}
  Task<stt_core::SttResult<std::vector<DiarizationSpan>>> diarize(const PcmAudio& audio) const override {
    co_return spans(audio);
  }
  std::vector<DiarizationSpan> spans(const PcmAudio& audio) const;

 private:
  float chunk_secs_;
  std::uint8_t n_speakers_;
};

// Seconds as whole milliseconds: times 1000 in 32-bit floats, truncated; negative values and
// NaN give 0, values past the range the maximum.
std::uint32_t secs_to_ms(float secs);

}  // namespace kelvo::py::voice_native
