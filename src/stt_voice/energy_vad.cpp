/*
 * Judges a frame of samples by comparing its root-mean-square level with a fixed threshold.
 */
#include "stt_voice/energy_vad.hpp"

#include <cmath>

namespace kelvo::stt_voice {

bool EnergyVad::is_speech(std::span<const float> frame, std::uint32_t) {
  if (frame.empty()) return false;
  float sum = -0.0f;
  for (float x : frame) sum += x * x;
  // Samples 0.02 and 0 give sqrt(0.0004 / 2), about 0.014, which reaches the default 0.01.
  const float rms = std::sqrt(sum / static_cast<float>(frame.size()));
  return rms >= threshold_;  // false for NaN
}

}  // namespace kelvo::stt_voice
