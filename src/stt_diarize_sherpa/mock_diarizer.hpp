#pragma once
// A deterministic diarizer: it cuts the audio into spans of `chunk_secs` and deals them out to
// `n_speakers` speakers in turn. Used by the harness's layered mock diarization and offered to
// Python as `mock_diarizer`.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "stt_core/diarizer.hpp"

namespace kelvo::stt_diarize_sherpa {

class MockDiarizer final : public stt_core::SpeakerDiarizer {
 public:
  // A span length that is not positive would never reach the end of the audio: it is refused
  // with "chunk_secs must be positive". A NaN length gives one span over the whole audio; a
  // speaker count of 0 is taken as 1.
  static boost::system::result<std::shared_ptr<const MockDiarizer>, std::string> make(float chunk_secs,
                                                                                       std::uint8_t n_speakers);
  // The harness's own: 2.5 s and two speakers.
  static std::shared_ptr<const MockDiarizer> layered_default();

  float chunk_secs() const noexcept { return chunk_secs_; }
  std::uint8_t n_speakers() const noexcept { return n_speakers_; }

  // Spans without gaps from 0 to the audio's duration (samples / (rate × channels), single
  // precision), speakers 0, 1, …, n−1, 0, …, confidence 1.0; none for empty audio or a rate or
  // channel count of 0. Where adding the length no longer moves a start on in single precision
  // (a tiny length over long audio), one span from that start to the duration ends the list.
  // Never fails.
  Task<stt_core::SttResult<std::vector<stt_core::DiarizationSpan>>> diarize(const stt_core::PcmAudio& audio) const override;
  std::vector<stt_core::DiarizationSpan> spans(const stt_core::PcmAudio& audio) const;

  MockDiarizer(float chunk_secs, std::uint8_t n_speakers) : chunk_secs_(chunk_secs), n_speakers_(n_speakers) {}

 private:
  float chunk_secs_;
  std::uint8_t n_speakers_;
};

}  // namespace kelvo::stt_diarize_sherpa
