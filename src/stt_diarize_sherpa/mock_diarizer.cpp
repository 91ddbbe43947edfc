#include "stt_diarize_sherpa/mock_diarizer.hpp"

#include <cmath>

#include "stt_core/transcript.hpp"

namespace kelvo::stt_diarize_sherpa {

using stt_core::DiarizationSpan;

boost::system::result<std::shared_ptr<const MockDiarizer>, std::string> MockDiarizer::make(float chunk_secs,
                                                                                           std::uint8_t n_speakers) {
  if (!(chunk_secs > 0.0f) && !std::isnan(chunk_secs)) {
    return boost::system::result<std::shared_ptr<const MockDiarizer>, std::string>(boost::system::in_place_error,
                                                                                   std::string("chunk_secs must be positive"));
  }
  return std::make_shared<const MockDiarizer>(chunk_secs, n_speakers == 0 ? 1 : n_speakers);
}

std::shared_ptr<const MockDiarizer> MockDiarizer::layered_default() { return std::make_shared<const MockDiarizer>(2.5f, 2); }

std::vector<DiarizationSpan> MockDiarizer::spans(const stt_core::PcmAudio& audio) const {
  std::vector<DiarizationSpan> out;
  if (audio.sample_rate == 0 || audio.channels == 0) return out;
  const float duration =
      static_cast<float>(audio.samples.size()) / (static_cast<float>(audio.sample_rate) * static_cast<float>(audio.channels));
  if (!(duration > 0.0f)) return out;
  // A length that cannot advance would never end; refused at construction, stopped here too.
  if (!(chunk_secs_ > 0.0f) && !std::isnan(chunk_secs_)) return out;
  const std::uint8_t speakers = n_speakers_ == 0 ? 1 : n_speakers_;
  float start = 0.0f;
  std::uint8_t speaker = 0;
  for (;;) {
    const float next = start + chunk_secs_;
    // A length too small to move this start on in single precision would never reach the end:
    // the rest of the audio is the last span.
    const bool stuck = next == start;
    // std::fmin ignores a NaN operand: a NaN length gives the whole audio at once.
    const float end = stuck ? duration : std::fmin(next, duration);
    out.push_back(DiarizationSpan{stt_core::saturating_ms(start * 1000.0f), stt_core::saturating_ms(end * 1000.0f), speaker, 1.0f});
    speaker = static_cast<std::uint8_t>((speaker + 1) % speakers);
    if (!(end < duration)) break;
    start = end;
  }
  return out;
}

Task<stt_core::SttResult<std::vector<DiarizationSpan>>> MockDiarizer::diarize(const stt_core::PcmAudio& audio) const {
  co_return spans(audio);
}

}  // namespace kelvo::stt_diarize_sherpa
