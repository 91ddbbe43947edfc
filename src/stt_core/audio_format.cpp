/*
 * Gives audio formats their text names, file extensions and JSON form, and compares two of them.
 * The kind decides which other fields count: equality and JSON both look at rate, channels and
 * sample type for Pcm, at the rate alone for Mulaw, and at nothing more for the rest, so equal
 * formats give equal JSON.
 */
#include "stt_core/audio_format.hpp"

namespace kelvo::stt_core {

std::string_view sample_format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "i16";
}

std::string_view AudioFormat::name() const noexcept {
  switch (kind) {
    case Kind::Pcm: return "pcm";
    case Kind::Wav: return "wav";
    case Kind::Mp3: return "mp3";
    case Kind::Flac: return "flac";
    case Kind::Ogg: return "ogg";
    case Kind::Opus: return "opus";
    case Kind::Webm: return "webm";
    case Kind::Mp4: return "mp4";
    case Kind::Aac: return "aac";
    case Kind::Mulaw: return "mulaw";
  }
  return "wav";
}

std::string_view AudioFormat::extension() const noexcept {
  switch (kind) {
    // The decoder appends this to "input." as its name hint, so pcm is probed as "input.wav".
    case Kind::Pcm: return "wav";
    case Kind::Mulaw: return "raw";
    default: return name();
  }
}

// Fields the kind doesn't use are ignored: two Wav values with rates 16000 and 48000 are equal.
bool operator==(const AudioFormat& a, const AudioFormat& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case AudioFormat::Kind::Pcm: return a.sample_rate == b.sample_rate && a.channels == b.channels && a.sample == b.sample;
    case AudioFormat::Kind::Mulaw: return a.sample_rate == b.sample_rate;
    default: return true;
  }
}

json::Value to_json(const AudioFormat& format) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(format.name());
  if (format.kind == AudioFormat::Kind::Pcm) {
    out["sample_rate"] = format.sample_rate;
    out["channels"] = format.channels;
    out["sample"] = std::string(sample_format_name(format.sample));
  } else if (format.kind == AudioFormat::Kind::Mulaw) {
    out["sample_rate"] = format.sample_rate;
  }
  return out;
}

}  // namespace kelvo::stt_core
