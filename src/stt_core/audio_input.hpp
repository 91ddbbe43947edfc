#pragma once
// The audio handed to a backend, and decoded audio.
#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "stt_core/audio_format.hpp"
#include "stt_core/bytes.hpp"

namespace kelvo::stt_core {

namespace audio_inputs {
// A path on disk (not required to be UTF-8).
struct File {
  std::filesystem::path path;
};
// Encoded bytes in a container; a copy shares the buffer.
struct Encoded {
  Bytes data;
  AudioFormat format;
};
// Samples interleaved by channel.
struct Pcm {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
}  // namespace audio_inputs

using AudioInput = std::variant<audio_inputs::File, audio_inputs::Encoded, audio_inputs::Pcm>;

inline AudioInput audio_file(std::filesystem::path path) { return audio_inputs::File{std::move(path)}; }
inline AudioInput audio_bytes(Bytes data, AudioFormat format) { return audio_inputs::Encoded{std::move(data), format}; }
inline AudioInput audio_pcm(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
  return audio_inputs::Pcm{std::move(samples), rate, channels};
}

// Decoded audio: samples interleaved by channel, nominally in [-1, 1].
struct PcmAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

}  // namespace kelvo::stt_core
