#pragma once
// What a backend returns: transcripts made of timed segments and words, with speakers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stt_core/capabilities.hpp"

namespace kelvo::stt_core {

struct TranscriptWord {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::optional<float> confidence;
  friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

struct SpeakerTag {
  std::uint8_t id = 0;
  std::optional<std::string> label;
  friend bool operator==(const SpeakerTag&, const SpeakerTag&) = default;
};

struct TranscriptSegment {
  std::string text;
  std::uint32_t start_ms = 0;  // from the start of the audio
  std::uint32_t end_ms = 0;
  std::vector<TranscriptWord> words;
  std::optional<SpeakerTag> speaker;
  std::optional<float> confidence;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct Transcript {
  std::string text;
  std::optional<std::string> language;
  std::vector<TranscriptSegment> segments;
  float duration_secs = 0.0f;
  SttBackendKind backend;
  std::optional<std::string> model_id;
  std::optional<float> cost_usd;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// JSON forms: every key always present, absent optionals and non-finite floats as null, 32-bit
// floats widened to double precision.
json::Value to_json(const TranscriptWord& word);
json::Value to_json(const SpeakerTag& tag);
json::Value to_json(const TranscriptSegment& segment);
json::Value to_json(const Transcript& transcript);

// Seconds from a service as whole milliseconds: multiplied by 1000 in single precision and cut
// toward zero; negative values and NaN give 0, values past the range the largest value.
std::uint32_t secs_to_ms(float secs) noexcept;
// A float milliseconds value cut the same way.
std::uint32_t saturating_ms(float ms) noexcept;

}  // namespace kelvo::stt_core
