/*
 * Turns a realtime event into its kind name and its JSON form. The variant's index selects the
 * name, and to_json writes that name first and then adds the fields of whichever alternative the
 * event holds. Serialization fails just for metadata whose payload is neither an object nor null.
 */
#include "tts_core/realtime.hpp"

#include <fmt/format.h>

namespace kelvo::tts_core {

namespace {
// Objects and null never get here, because to_json handles both before it asks for a name; an
// array therefore falls through to the last line.
std::string_view json_kind_article(const json::Value& v) {
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number_float()) return "a float";
  if (v.is_string()) return "a string";
  return "a sequence";
}
}  // namespace

std::string_view realtime_event_kind(const RealtimeEvent& event) noexcept {
  static constexpr std::string_view kNames[] = {"audio_out",           "inbound_transcript", "outbound_text",
                                                "outbound_words",      "user_speech_started", "user_speech_ended",
                                                "barge_in",            "done",                "metadata"};
  // The table is indexed by the variant's position, so its order must match the alternatives of
  // RealtimeEvent: a BargeIn has index 6 and gives "barge_in".
  return kNames[event.index()];
}

stt_core::SttResult<json::Value> to_json(const RealtimeEvent& event) {
  using namespace realtime_events;
  json::Value out = json::Value::object();
  out["kind"] = std::string(realtime_event_kind(event));
  if (const auto* a = std::get_if<AudioOut>(&event)) {
    out["chunk"] = to_json(a->chunk);
  } else if (const auto* i = std::get_if<InboundTranscript>(&event)) {
    out["text"] = i->text;
    out["is_final"] = i->is_final;
  } else if (const auto* o = std::get_if<OutboundText>(&event)) {
    out["text"] = o->text;
    out["is_final"] = o->is_final;
  } else if (const auto* w = std::get_if<OutboundWords>(&event)) {
    json::Value words = json::Value::array();
    for (const auto& word : w->words) words.push_back(to_json(word));
    out["words"] = std::move(words);
  } else if (const auto* m = std::get_if<Metadata>(&event)) {
    if (m->value.is_object()) {
      // The payload is flattened, not nested: {"a": 1} comes out as {"kind": "metadata", "a": 1}.
      for (auto it = m->value.begin(); it != m->value.end(); ++it) out[it.key()] = it.value();
    } else if (!m->value.is_null()) {
      return stt_core::SttError::serialization(fmt::format(
          "cannot serialize tagged newtype variant RealtimeEvent::Metadata containing {}", json_kind_article(m->value)));
    }
  }
  // Speech start, speech end, barge-in and done match no branch above and leave with the kind
  // alone.
  return out;
}

}  // namespace kelvo::tts_core
