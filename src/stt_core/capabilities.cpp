/*
 * Turns the description of a speech-to-text backend into names and JSON. The record's serializer
 * builds on the smaller ones here and on the audio format's, writing enums as their names and
 * absent numbers as null. Floats take a path of their own, because they can hold values JSON has
 * no number for.
 */
#include "stt_core/capabilities.hpp"

#include <cmath>

namespace kelvo::stt_core {

std::string_view transport_kind_name(TransportKind kind) noexcept {
  switch (kind) {
    case TransportKind::Rest: return "rest";
    case TransportKind::Websocket: return "websocket";
    case TransportKind::LocalModel: return "local_model";
    case TransportKind::Hybrid: return "hybrid";
  }
  return "rest";
}

// For a custom backend the view points into this object's own string, so it must not outlive the
// object or a change to it; the other names are literals.
std::string_view SttBackendKind::name() const noexcept {
  switch (family_) {
    case Family::OpenAi: return "openai";
    case Family::Deepgram: return "deepgram";
    case Family::AssemblyAi: return "assemblyai";
    case Family::WhisperLocal: return "whisper_local";
    case Family::Custom: return custom_;
  }
  return custom_;
}

std::string_view diarization_support_name(DiarizationSupport support) noexcept {
  switch (support) {
    case DiarizationSupport::None: return "none";
    case DiarizationSupport::SpeakerCount: return "speaker_count";
    case DiarizationSupport::NamedSpeakers: return "named_speakers";
  }
  return "none";
}

json::Value to_json(const LanguageSupport& languages) {
  json::Value out = json::Value::object();
  // When all is set, any codes are left out; a subset without codes still writes an empty array.
  if (languages.all) {
    out["kind"] = "all";
    return out;
  }
  out["kind"] = "subset";
  json::Value codes = json::Value::array();
  for (std::string_view code : languages.codes) codes.push_back(std::string(code));
  out["codes"] = std::move(codes);
  return out;
}

json::Value f32_json(float value) {
  // JSON can't express NaN or infinity. Widening to double below is exact.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// An absent value and a non-finite one both become null, so a reader can't tell them apart.
json::Value f32_json(const std::optional<float>& value) {
  if (!value) return nullptr;
  return f32_json(*value);
}

namespace {
// For the integer limits: a set 0 is written as 0, distinct from the null of an unset limit.
// Floats go through f32_json instead, which also checks that they are finite.
template <class T>
json::Value opt_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}
}  // namespace

// Every key is written whatever its value, so readers can rely on a fixed set of keys.
json::Value to_json(const Capabilities& c) {
  json::Value out = json::Value::object();
  out["batch"] = c.batch;
  out["streaming_push"] = c.streaming_push;
  out["realtime_microphone"] = c.realtime_microphone;
  out["diarization"] = std::string(diarization_support_name(c.diarization));
  out["word_timestamps"] = c.word_timestamps;
  out["utterance_timestamps"] = c.utterance_timestamps;
  out["language_detection"] = c.language_detection;
  out["languages"] = to_json(c.languages);
  out["punctuation"] = c.punctuation;
  out["profanity_filter"] = c.profanity_filter;
  out["max_audio_secs"] = opt_json(c.max_audio_secs);
  out["max_concurrent_streams"] = opt_json(c.max_concurrent_streams);
  out["real_time_factor"] = f32_json(c.real_time_factor);
  out["requires_network"] = c.requires_network;
  // Keeps the record's order; no formats gives an empty array, not null.
  json::Value formats = json::Value::array();
  for (const AudioFormat& f : c.supported_audio_formats) formats.push_back(to_json(f));
  out["supported_audio_formats"] = std::move(formats);
  out["min_chunk_ms"] = opt_json(c.min_chunk_ms);
  out["partial_results"] = c.partial_results;
  out["redaction"] = c.redaction;
  out["vad_endpointing"] = c.vad_endpointing;
  out["custom_vocabulary"] = c.custom_vocabulary;
  out["cost_per_audio_min_usd"] = f32_json(c.cost_per_audio_min_usd);
  return out;
}

}  // namespace kelvo::stt_core
