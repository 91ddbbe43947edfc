#pragma once
// Conversation-level events of a voice session.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_core/transcript.hpp"

namespace kelvo::stt_voice {

namespace voice_events {
struct PartialTranscript {
  std::string text;
  friend bool operator==(const PartialTranscript&, const PartialTranscript&) = default;
};
struct UserTurn {
  std::string text;
  stt_core::TranscriptSegment segment;
  friend bool operator==(const UserTurn&, const UserTurn&) = default;
};
struct SpeakerChange {
  stt_core::SpeakerTag speaker;
  friend bool operator==(const SpeakerChange&, const SpeakerChange&) = default;
};
struct SilenceDetected {
  std::uint32_t duration_ms = 0;
  friend bool operator==(const SilenceDetected&, const SilenceDetected&) = default;
};
struct InterimWord {
  stt_core::TranscriptWord word;
  friend bool operator==(const InterimWord&, const InterimWord&) = default;
};
}  // namespace voice_events

// The variant order is the kind's index.
using VoiceEvent = std::variant<voice_events::PartialTranscript, voice_events::UserTurn, voice_events::SpeakerChange,
                                voice_events::SilenceDetected, voice_events::InterimWord>;

// "partial_transcript", "user_turn", "speaker_change", "silence_detected", "interim_word".
std::string_view voice_event_kind(const VoiceEvent& event) noexcept;
// {"kind": ..., fields}: partial_transcript carries "text"; user_turn "text" and "segment";
// speaker_change "id" and "label"; silence_detected "duration_ms"; interim_word the word's
// "text", "start_ms", "end_ms" and "confidence".
json::Value to_json(const VoiceEvent& event);
// "VoiceEvent.PartialTranscript({quoted})", "VoiceEvent.UserTurn({quoted})",
// "VoiceEvent.SpeakerChange(id={})", "VoiceEvent.SilenceDetected({}ms)",
// "VoiceEvent.InterimWord({quoted})".
std::string repr(const VoiceEvent& event);

// What the session's channel carries.
using VoiceItem = stt_core::SttResult<VoiceEvent>;

}  // namespace kelvo::stt_voice
