#include "py/voice_extras_native.hpp"

#include <limits>

namespace kelvo::py::voice_native {

std::uint32_t secs_to_ms(float secs) {
  const float ms = secs * 1000.0f;
  if (!(ms > 0.0f)) return 0;
  if (ms >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

std::vector<DiarizationSpan> MockDiarizer::spans(const PcmAudio& audio) const {
  std::vector<DiarizationSpan> out;
  if (audio.sample_rate == 0 || audio.channels == 0) return out;
  const float total = static_cast<float>(audio.samples.size()) /
                      (static_cast<float>(audio.sample_rate) * static_cast<float>(audio.channels));
  float start = 0.0f;
  std::uint8_t speaker = 0;
  while (start < total) {
    // fmin ignores a NaN chunk: the span then reaches the end of the audio. A chunk too small
    // to move a start this large in 32-bit floats would never advance: the rest is one span.
    float end = std::fmin(start + chunk_secs_, total);
    if (!(end > start)) end = total;
    out.push_back(DiarizationSpan{secs_to_ms(start), secs_to_ms(end), speaker, 1.0f});
    speaker = static_cast<std::uint8_t>((speaker + 1) % n_speakers_);
    start = end;
  }
  return out;
}

}  // namespace kelvo::py::voice_native
