#pragma once
// Voice-activity detection: does a frame of samples hold speech?
#include <cstdint>
#include <span>

namespace kelvo::stt_voice {

class Vad {
 public:
  virtual ~Vad() = default;
  // May change the detector's state.
  virtual bool is_speech(std::span<const float> frame, std::uint32_t sample_rate) = 0;
};

// Speech when the frame's root-mean-square level (squares summed one by one in single
// precision) is at least the threshold. An empty frame, and a NaN level, are not speech; the
// sample rate is not used.
class EnergyVad final : public Vad {
 public:
  explicit EnergyVad(float threshold = 0.01f) : threshold_(threshold) {}
  bool is_speech(std::span<const float> frame, std::uint32_t sample_rate) override;
  float threshold() const noexcept { return threshold_; }

 private:
  float threshold_;
};

}  // namespace kelvo::stt_voice
