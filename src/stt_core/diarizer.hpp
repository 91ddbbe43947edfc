#pragma once
// Speaker diarization: who spoke when in a piece of decoded audio.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.hpp"
#include "stt_core/audio_input.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_core {

struct DiarizationSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::uint8_t speaker_id = 0;
  std::optional<float> confidence;
  friend bool operator==(const DiarizationSpan&, const DiarizationSpan&) = default;
};

class SpeakerDiarizer {
 public:
  virtual ~SpeakerDiarizer();
  // The task refers to `audio`; the caller keeps it (and the diarizer) alive until it ends.
  virtual Task<SttResult<std::vector<DiarizationSpan>>> diarize(const PcmAudio& audio) const = 0;
};
using SpeakerDiarizerPtr = std::shared_ptr<const SpeakerDiarizer>;

}  // namespace kelvo::stt_core
