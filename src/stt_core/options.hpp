/*
 * Plain value structs that a caller fills in and passes by value to a runtime's transcribe or
 * open_stream. An optional left unset stays distinct from an empty string or a zero, so a backend
 * can tell the two apart.
 */
#pragma once
// The per-call options of transcription and of live sessions.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stt_core/audio_format.hpp"

namespace kelvo::stt_core {

struct TranscribeOptions {
  std::optional<std::string> language;
  std::optional<std::string> model;
  bool diarize = false;
  bool punctuation = true;
  bool profanity_filter = false;
  std::vector<std::string> keywords;
  std::optional<std::string> initial_prompt;
  std::optional<json::Value> extra;  // backend-specific settings
};

struct StreamOptions {
  std::optional<AudioFormat> format;
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::string> model;
  std::optional<json::Value> extra;
};

}  // namespace kelvo::stt_core
