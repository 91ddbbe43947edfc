/*
 * Turns capability records into JSON objects. The overload for the whole record writes its plain
 * fields itself and calls the cloning and library overloads for the two nested ones; the library
 * overload takes its gender names from voice_gender_name. No state is kept between calls, and the
 * records are only read.
 */
#include "tts_core/detail/json_opt.hpp"
#include "tts_core/capabilities.hpp"

namespace kelvo::tts_core {

using detail::opt_json;

std::string_view voice_gender_name(VoiceGender gender) noexcept {
  switch (gender) {
    case VoiceGender::Female: return "female";
    case VoiceGender::Male: return "male";
    case VoiceGender::Neutral: return "neutral";
    case VoiceGender::Unspecified: return "unspecified";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast. With no
  // default case in the switch, compilers can warn when a new enumerator is not handled.
  return "unspecified";
}

json::Value to_json(const VoiceCloningSupport& c) {
  using K = VoiceCloningSupport::Kind;
  json::Value out = json::Value::object();
  switch (c.kind) {
    case K::None: out["kind"] = "none"; break;
    case K::ZeroShot: out["kind"] = "zero_shot"; break;
    case K::Finetune: out["kind"] = "finetune"; break;
    case K::Both: out["kind"] = "both"; break;
  }
  // None and Finetune leave the key out, so the default 0.0 is not mistaken for a real minimum.
  if (c.kind == K::ZeroShot || c.kind == K::Both) out["min_sample_secs"] = stt_core::f32_json(c.min_sample_secs);
  return out;
}

json::Value to_json(const VoiceLibrary& l) {
  using K = VoiceLibrary::Kind;
  json::Value out = json::Value::object();
  switch (l.kind) {
    case K::None: out["kind"] = "none"; break;
    case K::Dynamic: out["kind"] = "dynamic"; break;
    case K::Static: {
      out["kind"] = "static";
      // Created before the loop, so a static library without voices gives an empty array, not a
      // missing key.
      json::Value voices = json::Value::array();
      for (const VoiceInfo& v : l.voices) {
        json::Value one = json::Value::object();
        // The views are copied into owned strings, so the JSON does not depend on the record's
        // text.
        one["id"] = std::string(v.id);
        one["name"] = std::string(v.name);
        one["language"] = std::string(v.language);
        one["gender"] = std::string(voice_gender_name(v.gender));
        voices.push_back(std::move(one));
      }
      out["voices"] = std::move(voices);
      break;
    }
  }
  return out;
}

json::Value to_json(const Capabilities& c) {
  json::Value out = json::Value::object();
  out["plain_tts"] = c.plain_tts;
  out["voicegen_from_text"] = c.voicegen_from_text;
  out["voice_cloning"] = to_json(c.voice_cloning);
  // An absent value keeps its key, as null: 5 speakers give 5, an unset limit gives null and not
  // 0.
  out["dialogue_multispeaker"] = opt_json(c.dialogue_multispeaker);
  out["sound_effects"] = c.sound_effects;
  out["realtime_bidirectional"] = c.realtime_bidirectional;
  out["streaming_output"] = c.streaming_output;
  out["voice_library"] = to_json(c.voice_library);
  out["max_concurrent_streams"] = opt_json(c.max_concurrent_streams);
  out["languages"] = stt_core::to_json(c.languages);
  out["style_control"] = c.style_control;
  out["ssml"] = c.ssml;
  out["prosody_control"] = c.prosody_control;
  out["word_timestamps"] = c.word_timestamps;
  out["max_chars_per_request"] = opt_json(c.max_chars_per_request);
  out["real_time_factor"] = stt_core::f32_json(c.real_time_factor);
  out["typical_ttfb_ms"] = opt_json(c.typical_ttfb_ms);
  out["requires_network"] = c.requires_network;
  json::Value formats = json::Value::array();
  for (const AudioFormat& f : c.supported_output_formats) formats.push_back(stt_core::to_json(f));
  out["supported_output_formats"] = std::move(formats);
  out["partial_results"] = c.partial_results;
  out["cost_per_1k_chars_usd"] = stt_core::f32_json(c.cost_per_1k_chars_usd);
  out["cost_per_audio_min_usd"] = stt_core::f32_json(c.cost_per_audio_min_usd);
  return out;
}

}  // namespace kelvo::tts_core
