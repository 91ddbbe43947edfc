#pragma once
// What a text-to-speech backend's service offers: one constant table per backend (see
// capability_tables.hpp). Whether a particular call is served is the backend's own decision.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stt_core/audio_format.hpp"
#include "stt_core/capabilities.hpp"

namespace kelvo::tts_core {

using stt_core::AudioFormat;
using stt_core::LanguageSupport;

enum class VoiceGender : std::uint8_t { Female, Male, Neutral, Unspecified };
// "female", "male", "neutral", "unspecified".
std::string_view voice_gender_name(VoiceGender gender) noexcept;

struct VoiceInfo {
  std::string_view id;
  std::string_view name;
  std::string_view language;
  VoiceGender gender = VoiceGender::Unspecified;
};

// None: the backend takes no voice id; Static: a fixed list; Dynamic: the service manages its
// voices and any id may be passed.
struct VoiceLibrary {
  enum class Kind : std::uint8_t { None, Static, Dynamic };
  Kind kind = Kind::None;
  std::vector<VoiceInfo> voices;  // Static only
};

struct VoiceCloningSupport {
  enum class Kind : std::uint8_t { None, ZeroShot, Finetune, Both };
  Kind kind = Kind::None;
  float min_sample_secs = 0.0f;  // ZeroShot and Both: the shortest reference audio
};

struct Capabilities {
  bool plain_tts = false;
  bool voicegen_from_text = false;
  VoiceCloningSupport voice_cloning;
  std::optional<std::uint8_t> dialogue_multispeaker;
  bool sound_effects = false;
  bool realtime_bidirectional = false;
  bool streaming_output = false;
  VoiceLibrary voice_library;
  std::optional<std::uint16_t> max_concurrent_streams;
  LanguageSupport languages;
  bool style_control = false;
  bool ssml = false;
  bool prosody_control = false;
  bool word_timestamps = false;
  std::optional<std::uint32_t> max_chars_per_request;
  std::optional<float> real_time_factor;
  std::optional<std::uint16_t> typical_ttfb_ms;
  bool requires_network = false;
  std::vector<AudioFormat> supported_output_formats;
  bool partial_results = false;
  std::optional<float> cost_per_1k_chars_usd;
  std::optional<float> cost_per_audio_min_usd;
};

// {"kind": "none"|"zero_shot"|"finetune"|"both"}, with "min_sample_secs" for zero_shot and both.
json::Value to_json(const VoiceCloningSupport& cloning);
// {"kind": "none"|"static"|"dynamic"}, with "voices" ({"id", "name", "language", "gender"}) for
// static.
json::Value to_json(const VoiceLibrary& library);
// One key per field; absent optionals (and non-finite floats) are null.
json::Value to_json(const Capabilities& caps);

}  // namespace kelvo::tts_core
