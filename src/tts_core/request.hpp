#pragma once
// What to synthesize and with which voice. Requests are plain values, copied freely.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "stt_core/audio_format.hpp"
#include "stt_core/audio_input.hpp"

namespace kelvo::tts_core {

using stt_core::AudioFormat;
using stt_core::AudioInput;

namespace voices {
// A voice of the backend's library, by id.
struct Library {
  std::string id;
};
// A voice to generate from a free-text description.
struct Described {
  std::string description;
};
// A voice to clone from reference audio.
struct Cloned {
  AudioInput audio;
};
// A backend-specific description of a custom voice.
struct Custom {
  json::Value value;
};
}  // namespace voices

using VoiceRef = std::variant<voices::Library, voices::Described, voices::Cloned, voices::Custom>;

inline VoiceRef voice_library(std::string id) { return voices::Library{std::move(id)}; }
inline VoiceRef voice_described(std::string description) { return voices::Described{std::move(description)}; }
inline VoiceRef voice_cloned(AudioInput audio) { return voices::Cloned{std::move(audio)}; }

// Per-request settings; what each backend reads of them is the backend's own.
struct SynthesisOptions {
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> style;
  std::optional<float> pitch;
  std::optional<float> rate;
  std::optional<float> volume;
  std::optional<json::Value> extra;
  // The output format asked for; nothing in the system sets it, and a backend that honours it
  // falls back to its configured format when it is absent.
  std::optional<AudioFormat> output_format;
};

namespace requests {
struct Text {
  std::string text;
  VoiceRef voice;
  SynthesisOptions options;
};
struct SoundEffect {
  std::string prompt;
  std::optional<float> duration_secs;
  SynthesisOptions options;
};
struct Dialogue {
  // (speaker tag, text) lines in order.
  std::vector<std::pair<std::string, std::string>> script;
  // (tag, voice) assignments in order.
  std::vector<std::pair<std::string, VoiceRef>> speakers;
  SynthesisOptions options;
};
}  // namespace requests

using SynthesisRequest = std::variant<requests::Text, requests::SoundEffect, requests::Dialogue>;

// A plain-text request with only the text and the voice set.
inline SynthesisRequest text_request(std::string text, VoiceRef voice) {
  return requests::Text{std::move(text), std::move(voice), {}};
}

// Characters (Unicode scalar values) of what a request would have spoken: the text, the
// prompt, or every script line added together (speaker tags not counted).
std::size_t request_chars(const SynthesisRequest& request);

}  // namespace kelvo::tts_core
