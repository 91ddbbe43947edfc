/*
 * Writes synthesis results as JSON objects. A chunk is written with its word timings through the
 * WordTiming overload, while an output carries only its metadata, with formats and floats handed
 * to the stt_core helpers.
 */
#include "tts_core/detail/json_opt.hpp"
#include "tts_core/audio.hpp"

#include "stt_core/capabilities.hpp"

namespace kelvo::tts_core {

using detail::opt_json;

json::Value to_json(const WordTiming& word) {
  json::Value out = json::Value::object();
  out["text"] = word.text;
  out["start_ms"] = word.start_ms;
  out["end_ms"] = word.end_ms;
  return out;
}

json::Value to_json(const AudioChunk& chunk) {
  json::Value bytes = json::Value::array();
  // Widened so that each byte is written as a number from 0 to 255, for example 0xFF as 255.
  for (unsigned char b : chunk.bytes.view()) bytes.push_back(static_cast<std::uint64_t>(b));
  json::Value words = json::Value::array();
  for (const auto& w : chunk.words) words.push_back(to_json(w));
  json::Value out = json::Value::object();
  out["bytes"] = std::move(bytes);
  out["seq"] = chunk.seq;
  out["is_final"] = chunk.is_final;
  out["words"] = std::move(words);
  return out;
}

json::Value to_json(const AudioOutput& o) {
  json::Value out = json::Value::object();
  out["format"] = stt_core::to_json(o.format);
  out["duration_secs"] = stt_core::f32_json(o.duration_secs);
  out["characters_processed"] = o.characters_processed;
  out["backend"] = std::string(o.backend.name());
  // The key is written even when the optional is empty, so an output has the same seven keys
  // whatever the backend filled in.
  out["model_id"] = opt_json(o.model_id);
  out["voice_id_used"] = opt_json(o.voice_id_used);
  out["cost_usd"] = stt_core::f32_json(o.cost_usd);
  return out;
}

}  // namespace kelvo::tts_core
