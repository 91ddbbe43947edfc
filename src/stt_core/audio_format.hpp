#pragma once
// How audio bytes are encoded: a container name, or raw samples with their layout.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"

namespace kelvo::stt_core {

// Raw PCM sample encodings, in their fixed order.
enum class SampleFormat : std::uint8_t { I16, I32, F32 };
// "i16", "i32", "f32".
std::string_view sample_format_name(SampleFormat format) noexcept;

// A small value, copied freely. Only Pcm carries channels and a sample format; Pcm and Mulaw
// carry a sample rate.
struct AudioFormat {
  enum class Kind : std::uint8_t { Pcm, Wav, Mp3, Flac, Ogg, Opus, Webm, Mp4, Aac, Mulaw };

  Kind kind = Kind::Wav;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample = SampleFormat::I16;

  static constexpr AudioFormat pcm(std::uint32_t rate, std::uint16_t channels, SampleFormat sample) {
    return AudioFormat{Kind::Pcm, rate, channels, sample};
  }
  static constexpr AudioFormat mulaw(std::uint32_t rate) { return AudioFormat{Kind::Mulaw, rate, 0, SampleFormat::I16}; }
  static constexpr AudioFormat of(Kind kind) { return AudioFormat{kind, 0, 0, SampleFormat::I16}; }

  // "pcm", "wav", "mp3", "flac", "ogg", "opus", "webm", "mp4", "aac", "mulaw".
  std::string_view name() const noexcept;
  // The file-name extension: the name, except "wav" for pcm and "raw" for mulaw.
  std::string_view extension() const noexcept;

  friend bool operator==(const AudioFormat& a, const AudioFormat& b) noexcept;
};

// {"kind": name}, plus "sample_rate", "channels" and "sample" for pcm and "sample_rate" for
// mulaw.
json::Value to_json(const AudioFormat& format);

}  // namespace kelvo::stt_core
