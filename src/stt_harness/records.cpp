/*
 * Turns the harness's records into JSON, gives its enums and event types their fixed names, and
 * reduces a conversation to a user text plus history. The JSON is built from the inside out: a
 * conversation converts its turns, and a turn converts its speaker and words. A
 * committed-utterance event nests its turn through that same path, so a change to the turn form
 * shows in both outputs. The functions read their arguments and keep no mutable state, so they
 * need no order of calls.
 */
#include "stt_harness/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "stt_harness/harness_error.hpp"

namespace kelvo::stt_harness {

using stt_core::f32_json;

std::string SttHarnessError::display() const {
  switch (kind_) {
    case Kind::Stt: return "stt error: " + stt_.display();
    case Kind::Audio: return "audio error: " + message_;
    case Kind::Config: return "configuration error: " + message_;
    case Kind::Serialization: return "serialization error: " + message_;
    case Kind::Persistence: return "persistence error: " + message_;
    case Kind::Internal: return "internal error: " + message_;
  }
  // Reached only if kind_ holds a value outside the enum. The switch has no default, so a compiler
  // can warn when a new Kind lacks a case.
  return "internal error: " + message_;
}

// Boost's result type finds this by argument-dependent lookup when value() is called on a failed
// result. The kind survives only as the prefix of the exception's text, and the source location is
// dropped.
void throw_exception_from_error(const SttHarnessError& error, const boost::source_location&) {
  throw std::runtime_error(error.display());
}

std::string_view turn_role_name(TurnRole role) noexcept {
  switch (role) {
    case TurnRole::System: return "system";
    case TurnRole::User: return "user";
    case TurnRole::Assistant: return "assistant";
    case TurnRole::Tool: return "tool";
  }
  // A value outside the enum reads as "user", which is also the default role of a TurnSpeaker.
  return "user";
}

std::string_view TurnSpeaker::kind_name() const noexcept {
  switch (kind) {
    case Kind::Diarized: return "diarized";
    case Kind::Role: return "role";
    case Kind::Unknown: return "unknown";
  }
  return "unknown";
}

// Collects one id per diarized turn, repeats included, and reduces them afterwards.
std::vector<std::uint8_t> SttConversation::speaker_ids() const {
  std::vector<std::uint8_t> ids;
  for (const auto& t : turns) {
    if (t.speaker.kind == TurnSpeaker::Kind::Diarized) ids.push_back(t.speaker.tag.id);
  }
  // unique removes only neighbouring duplicates, so the sort must come first: 2, 0, 2 becomes 0,
  // 2, 2 and then 0, 2.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A stored label wins even when it is empty. fmt prints the 8-bit id as a number, not a character,
// so an unnamed id 3 gives "speaker_3".
std::string SttConversation::effective_label(std::uint8_t id) const {
  auto it = speaker_labels.find(id);
  if (it != speaker_labels.end()) return it->second;
  return fmt::format("speaker_{}", id);
}

std::optional<SttConversation::TurnInput> SttConversation::to_turn_input(const std::map<std::uint8_t, TurnRole>& roles,
                                                                         TurnRole default_role) const {
  if (turns.empty()) return std::nullopt;
  TurnInput out;
  // The last turn supplies the user text whoever spoke it; its speaker is not looked at.
  out.user = turns.back().text;
  // Stops before the last turn, which is already the user text: of three turns, 0 and 1 go to the
  // history, and a single turn leaves it empty. Writing i + 1 on the left avoids subtracting from
  // an unsigned size.
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
    const SttTurn& t = turns[i];
    TurnRole role = default_role;
    if (t.speaker.kind == TurnSpeaker::Kind::Diarized) {
      // An id absent from the map keeps the default role set above.
      if (auto it = roles.find(t.speaker.tag.id); it != roles.end()) role = it->second;
    } else if (t.speaker.kind == TurnSpeaker::Kind::Role) {
      role = t.speaker.role;
    }
    out.history.emplace_back(role, t.text);
  }
  return out;
}

json::Value to_json(const TurnSpeaker& speaker) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(speaker.kind_name());
  // "tag" and "role" appear only for their own kind, so an unknown speaker is written with "kind"
  // alone.
  if (speaker.kind == TurnSpeaker::Kind::Diarized) out["tag"] = stt_core::to_json(speaker.tag);
  if (speaker.kind == TurnSpeaker::Kind::Role) out["role"] = std::string(turn_role_name(speaker.role));
  return out;
}

json::Value to_json(const SttTurn& turn) {
  json::Value out = json::Value::object();
  out["index"] = turn.index;
  out["speaker"] = to_json(turn.speaker);
  out["text"] = turn.text;
  out["start_ms"] = turn.start_ms;
  out["end_ms"] = turn.end_ms;
  // Built even when the turn has no words, so the key is present with an empty array.
  json::Value words = json::Value::array();
  for (const auto& w : turn.words) words.push_back(stt_core::to_json(w));
  out["words"] = std::move(words);
  out["confidence"] = f32_json(turn.confidence);
  out["state"] = turn.state == TurnState::Final ? "final" : "partial";
  return out;
}

json::Value speaker_labels_json(const std::map<std::uint8_t, std::string>& labels) {
  json::Value out = json::Value::object();
  // Object keys must be strings, so id 7 becomes "7". As text "10" sorts before "2", unlike the
  // map's numeric order.
  for (const auto& [id, label] : labels) out[std::to_string(id)] = label;
  return out;
}

json::Value to_json(const SttConversation& c) {
  json::Value out = json::Value::object();
  out["id"] = c.id;
  // Unset optional fields are written as null rather than left out, so a reader finds the same
  // keys in every conversation.
  out["language"] = c.language ? json::Value(*c.language) : json::Value(nullptr);
  json::Value turns = json::Value::array();
  for (const auto& t : c.turns) turns.push_back(to_json(t));
  out["turns"] = std::move(turns);
  out["backend"] = c.backend ? json::Value(std::string(c.backend->name())) : json::Value(nullptr);
  out["model_id"] = c.model_id ? json::Value(*c.model_id) : json::Value(nullptr);
  out["total_audio_secs"] = f32_json(c.total_audio_secs);
  out["speaker_labels"] = speaker_labels_json(c.speaker_labels);
  return out;
}

std::string_view harness_event_kind(const SttHarnessEvent& event) noexcept {
  // Indexed by the variant's position, from Started at 0 to Error at 8. This list must keep the
  // order of SttHarnessEvent's alternatives; inserting or moving one there alone would misname the
  // events after it.
  static constexpr std::string_view kNames[] = {"started",      "partial",  "utterance_committed",
                                                "speaker_changed", "utterance_end", "metadata",
                                                "diarization_warning", "finished", "error"};
  return kNames[event.index()];
}

json::Value to_json(const SttHarnessEvent& event) {
  using namespace harness_events;
  json::Value out = json::Value::object();
  out["kind"] = std::string(harness_event_kind(event));
  // get_if gives null unless the event holds that type, so at most one branch adds fields next to
  // "kind". A new alternative without a branch here would be written with its kind only.
  if (const auto* e = std::get_if<Started>(&event)) {
    out["backend"] = e->backend;
    out["diarization"] = e->diarization;
  } else if (const auto* e = std::get_if<Partial>(&event)) {
    out["text"] = e->text;
    out["start_ms"] = e->start_ms;
    out["end_ms"] = e->end_ms;
  } else if (const auto* e = std::get_if<UtteranceCommitted>(&event)) {
    out["turn"] = to_json(e->turn);
  } else if (const auto* e = std::get_if<SpeakerChanged>(&event)) {
    out["speaker"] = stt_core::to_json(e->speaker);
    out["at_ms"] = e->at_ms;
  } else if (const auto* e = std::get_if<UtteranceEnd>(&event)) {
    out["at_ms"] = e->at_ms;
  } else if (const auto* e = std::get_if<Metadata>(&event)) {
    out["data"] = e->data;
  } else if (const auto* e = std::get_if<DiarizationWarning>(&event)) {
    out["detail"] = e->detail;
  } else if (const auto* e = std::get_if<Finished>(&event)) {
    out["reason"] = e->reason;
    out["turn_count"] = e->turn_count;
    out["total_audio_secs"] = f32_json(e->total_audio_secs);
  } else if (const auto* e = std::get_if<Error>(&event)) {
    out["detail"] = e->detail;
  }
  return out;
}

}  // namespace kelvo::stt_harness
