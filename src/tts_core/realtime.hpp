#pragma once
// What a realtime voice session reports, and how one is opened.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "stt_core/stt_error.hpp"
#include "tts_core/audio.hpp"

namespace kelvo::tts_core {

namespace realtime_events {
// Assistant audio.
struct AudioOut {
  AudioChunk chunk;
};
// A transcript of the user's speech.
struct InboundTranscript {
  std::string text;
  bool is_final = false;
};
// Text of the assistant's reply.
struct OutboundText {
  std::string text;
  bool is_final = false;
};
// Word timings of assistant audio.
struct OutboundWords {
  std::vector<WordTiming> words;
};
struct UserSpeechStarted {};
struct UserSpeechEnded {};
// The user interrupted the assistant.
struct BargeIn {};
// The assistant's turn (or the session) is finished.
struct Done {};
// Anything else the service reports.
struct Metadata {
  json::Value value;
};
}  // namespace realtime_events

using RealtimeEvent =
    std::variant<realtime_events::AudioOut, realtime_events::InboundTranscript, realtime_events::OutboundText,
                 realtime_events::OutboundWords, realtime_events::UserSpeechStarted, realtime_events::UserSpeechEnded,
                 realtime_events::BargeIn, realtime_events::Done, realtime_events::Metadata>;

// "audio_out", "inbound_transcript", "outbound_text", "outbound_words", "user_speech_started",
// "user_speech_ended", "barge_in", "done", "metadata".
std::string_view realtime_event_kind(const RealtimeEvent& event) noexcept;

// {"kind": kind} plus the kind's fields. A metadata payload's members are written after the
// tag (so a member named "kind" replaces it); a null payload adds nothing, and any other
// payload cannot be written: Serialization "cannot serialize tagged newtype variant
// RealtimeEvent::Metadata containing {a boolean|an integer|a float|a string|a sequence}".
stt_core::SttResult<json::Value> to_json(const RealtimeEvent& event);

// The arguments of open_realtime.
struct RealtimeOptions {
  std::optional<std::string> voice_id;
  std::optional<std::string> instructions;
  std::optional<std::string> language;
  std::optional<float> temperature;
  std::optional<json::Value> extra;
};

}  // namespace kelvo::tts_core
