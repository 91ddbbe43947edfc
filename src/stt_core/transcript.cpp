/*
 * Writes transcripts as JSON from the inside out, each level calling the overload of the one it
 * contains. Stream events use the word, segment and speaker forms too, so a key changed here
 * changes their output as well.
 */
#include "stt_core/transcript.hpp"

#include <cmath>
#include <limits>

namespace kelvo::stt_core {

json::Value to_json(const TranscriptWord& w) {
  json::Value out = json::Value::object();
  out["text"] = w.text;
  out["start_ms"] = w.start_ms;
  out["end_ms"] = w.end_ms;
  out["confidence"] = f32_json(w.confidence);
  return out;
}

json::Value to_json(const SpeakerTag& tag) {
  json::Value out = json::Value::object();
  out["id"] = tag.id;
  // Both arms are json::Value because the conditional operator needs one common type.
  out["label"] = tag.label ? json::Value(*tag.label) : json::Value(nullptr);
  return out;
}

json::Value to_json(const TranscriptSegment& s) {
  json::Value out = json::Value::object();
  out["text"] = s.text;
  out["start_ms"] = s.start_ms;
  out["end_ms"] = s.end_ms;
  json::Value words = json::Value::array();
  for (const auto& w : s.words) words.push_back(to_json(w));
  out["words"] = std::move(words);
  out["speaker"] = s.speaker ? to_json(*s.speaker) : json::Value(nullptr);
  out["confidence"] = f32_json(s.confidence);
  return out;
}

json::Value to_json(const Transcript& t) {
  json::Value out = json::Value::object();
  out["text"] = t.text;
  out["language"] = t.language ? json::Value(*t.language) : json::Value(nullptr);
  json::Value segments = json::Value::array();
  for (const auto& s : t.segments) segments.push_back(to_json(s));
  out["segments"] = std::move(segments);
  out["duration_secs"] = f32_json(t.duration_secs);
  out["backend"] = std::string(t.backend.name());
  out["model_id"] = t.model_id ? json::Value(*t.model_id) : json::Value(nullptr);
  out["cost_usd"] = f32_json(t.cost_usd);
  return out;
}

std::uint32_t saturating_ms(float ms) noexcept {
  if (std::isnan(ms) || ms <= 0.0f) return 0;
  // The bound is 2^32, as the largest 32-bit value has no exact float form. Casting a float
  // outside the target's range is undefined, so this test and the NaN test must precede the cast.
  if (ms >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

// For example, 1.2345 s gives 1234; a product that overflows to infinity gives the largest value.
std::uint32_t secs_to_ms(float secs) noexcept { return saturating_ms(secs * 1000.0f); }

}  // namespace kelvo::stt_core
