#pragma once
// 16-bit integer PCM WAV files in memory, from the samples of an AudioOutput.
#include <cstdint>
#include <span>
#include <string>

#include "stt_core/stt_error.hpp"
#include "tts_core/audio.hpp"

namespace kelvo::tts_core {

// The whole file: a 44-byte header for up to two channels, the 68-byte extensible header
// (channel mask with the lowest min(channels, 18) bits set) for more, then the samples in
// order, each clamped to [-1, 1], scaled by 32767, truncated toward zero (NaN gives 0).
// A channel count or sample rate of 0 is written as 1. Samples that do not fill whole
// frames fail with Internal "wav finalize: The number of samples written is not a multiple
// of the number of channels."; on failure nothing is returned.
stt_core::SttResult<std::string> encode_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                            std::uint16_t channels);
// Reads only samples, sample_rate and channels.
stt_core::SttResult<std::string> encode_wav(const AudioOutput& output);

// One sample as written: the clamp, scale and truncation above.
std::int16_t wav_sample(float sample) noexcept;

}  // namespace kelvo::tts_core
