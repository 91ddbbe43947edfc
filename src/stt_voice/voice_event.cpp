/*
 * Converts voice events to JSON and debug text, and mode names to VoiceMode. The event functions
 * choose by the alternative the variant holds: voice_event_kind() looks its name up by index, and
 * to_json() adds that name to the fields it has built. parse_voice_mode() reports an unknown name
 * in its result and does not throw by itself.
 */
#include "stt_voice/voice_event.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "stt_voice/voice_mode.hpp"

namespace kelvo::stt_voice {

using namespace voice_events;

boost::system::result<VoiceMode, VoiceModeError> parse_voice_mode(std::string_view text) {
  if (text == "live") return VoiceMode::live();
  if (text == "turn_based") return VoiceMode::turn_based(800);
  return boost::system::result<VoiceMode, VoiceModeError>(
      boost::system::in_place_error,
      VoiceModeError(fmt::format("unknown voice mode {}; expected live|turn_based", text::debug_quote(text)), 0));
}

// Boost.System finds this by argument-dependent lookup and calls it when value() is used on a
// failed result, so such callers see std::invalid_argument.
void throw_exception_from_error(const VoiceModeError& e, const boost::source_location&) {
  throw std::invalid_argument(e.message);
}

std::string_view voice_event_kind(const VoiceEvent& event) noexcept {
  // Must follow the order of the VoiceEvent alternatives. A new alternative needs its name here,
  // or the index runs past the table.
  static constexpr std::string_view kNames[] = {"partial_transcript", "user_turn", "speaker_change", "silence_detected",
                                                "interim_word"};
  return kNames[event.index()];
}

json::Value to_json(const VoiceEvent& event) {
  json::Value out = json::Value::object();
  if (const auto* p = std::get_if<PartialTranscript>(&event)) {
    out["text"] = p->text;
  } else if (const auto* u = std::get_if<UserTurn>(&event)) {
    out["text"] = u->text;
    out["segment"] = stt_core::to_json(u->segment);
  } else if (const auto* s = std::get_if<SpeakerChange>(&event)) {
    out = stt_core::to_json(s->speaker);
  } else if (const auto* d = std::get_if<SilenceDetected>(&event)) {
    out["duration_ms"] = d->duration_ms;
  } else if (const auto* w = std::get_if<InterimWord>(&event)) {
    out = stt_core::to_json(w->word);
  }
  // Set last because the speaker and word branches replace the whole object, which would drop a
  // kind set earlier.
  out["kind"] = std::string(voice_event_kind(event));
  return out;
}

std::string repr(const VoiceEvent& event) {
  if (const auto* p = std::get_if<PartialTranscript>(&event)) return fmt::format("VoiceEvent.PartialTranscript({})", text::debug_quote(p->text));
  if (const auto* u = std::get_if<UserTurn>(&event)) return fmt::format("VoiceEvent.UserTurn({})", text::debug_quote(u->text));
  if (const auto* s = std::get_if<SpeakerChange>(&event)) return fmt::format("VoiceEvent.SpeakerChange(id={})", s->speaker.id);
  if (const auto* d = std::get_if<SilenceDetected>(&event)) return fmt::format("VoiceEvent.SilenceDetected({}ms)", d->duration_ms);
  // The four other alternatives are ruled out by now. One added later without its own branch would
  // make std::get throw.
  const auto& w = std::get<InterimWord>(event);
  return fmt::format("VoiceEvent.InterimWord({})", text::debug_quote(w.word.text));
}

}  // namespace kelvo::stt_voice
