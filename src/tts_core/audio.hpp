#pragma once
// What synthesis produces: whole outputs, streamed chunks and their word timings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stt_core/audio_format.hpp"
#include "stt_core/bytes.hpp"
#include "tts_core/backend_kind.hpp"

namespace kelvo::tts_core {

using stt_core::AudioFormat;
using stt_core::Bytes;

struct WordTiming {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

// One piece of streamed or realtime audio, in the producer's format.
struct AudioChunk {
  std::uint64_t seq = 0;
  // True on the last piece of an utterance (or stream).
  bool is_final = false;
  Bytes bytes;
  std::vector<WordTiming> words;
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

// The result of one synthesis.
struct AudioOutput {
  // Decoded PCM interleaved by channel; empty when the backend returns only container bytes.
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::string> model_id;
  std::optional<std::string> voice_id_used;
  TtsBackendKind backend;
  std::optional<float> cost_usd;
  AudioFormat format;
  // The encoded audio exactly as the backend emitted it.
  std::optional<Bytes> container_bytes;
  float duration_secs = 0.0f;
  std::uint32_t characters_processed = 0;
};

// {"text", "start_ms", "end_ms"}.
json::Value to_json(const WordTiming& word);
// {"bytes": [byte values], "seq", "is_final", "words"}.
json::Value to_json(const AudioChunk& chunk);
// "format", "duration_secs", "characters_processed", "backend" (its name), "model_id",
// "voice_id_used", "cost_usd"; absent optionals and non-finite floats are null. Samples, rate,
// channels and container bytes are not written.
json::Value to_json(const AudioOutput& output);

}  // namespace kelvo::tts_core
