#pragma once
// The arguments of the speaking tool, as a model gives them.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::tts_tool {

struct SpeakArgs {
  std::string text;
  // Absent or null: none.
  std::optional<std::string> voice;
};

// {"text": ..., "voice": ...} (other keys ignored) or [text] / [text, voice]; the record
// reader's messages otherwise ("missing field `text`", "invalid type: ...", "invalid length
// 3, expected fewer elements in array").
record::Result<SpeakArgs> read_speak_args(const json::Value& value);

}  // namespace kelvo::tts_tool
