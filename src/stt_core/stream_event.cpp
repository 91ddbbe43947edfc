/*
 * Turns a live session's event into tagged JSON: the variant's index picks the kind name, then the
 * branch for the held alternative adds its fields, with words, segments and speakers written by
 * the transcript's to_json overloads.
 */
#include "stt_core/stream_event.hpp"

#include <fmt/format.h>

namespace kelvo::stt_core {

namespace {
// The caller has already ruled out objects and null, so whatever passes none of the tests is
// reported as a sequence.
std::string_view json_kind_article(const json::Value& v) {
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number_float()) return "a float";
  if (v.is_string()) return "a string";
  return "a sequence";
}
}  // namespace

std::string_view stream_event_kind(const StreamEvent& event) noexcept {
  // Looked up by variant index: the names must keep the order of StreamEvent's alternatives, and a
  // new alternative needs an entry here.
  static constexpr std::string_view kNames[] = {"partial", "final", "speaker_turn", "utterance_end", "metadata"};
  return kNames[event.index()];
}

SttResult<json::Value> to_json(const StreamEvent& event) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(stream_event_kind(event));
  using namespace stream_events;
  if (const auto* p = std::get_if<Partial>(&event)) {
    out["text"] = p->text;
    out["start_ms"] = p->start_ms;
    out["end_ms"] = p->end_ms;
    json::Value words = json::Value::array();
    for (const auto& w : p->words) words.push_back(to_json(w));
    out["words"] = std::move(words);
  } else if (const auto* f = std::get_if<Final>(&event)) {
    out["segment"] = to_json(f->segment);
  } else if (const auto* t = std::get_if<SpeakerTurn>(&event)) {
    out["speaker"] = to_json(t->speaker);
    out["at_ms"] = t->at_ms;
  } else if (const auto* u = std::get_if<UtteranceEnd>(&event)) {
    out["at_ms"] = u->at_ms;
  } else if (const auto* m = std::get_if<Metadata>(&event)) {
    if (m->value.is_object()) {
      // Assigning by key overwrites, so a payload {"kind": "x", "id": 7} comes out unchanged, its
      // tag replaced.
      for (auto it = m->value.begin(); it != m->value.end(); ++it) out[it.key()] = it.value();
    } else if (!m->value.is_null()) {
      return SttError::serialization(fmt::format("cannot serialize tagged newtype variant StreamEvent::Metadata containing {}",
                                                 json_kind_article(m->value)));
    }
  }
  return out;
}

}  // namespace kelvo::stt_core
