/*
 * Converts the service's batch reply and live messages into the speech core's types, turning times
 * in seconds into milliseconds. A batch reply becomes one Transcript, with the text from the first
 * channel and the segments from the utterances. A live message becomes zero or more events, with
 * speaker changes placed before the text they belong to. A reported error gives no event;
 * failure_of extracts it from the same message.
 */
#include "stt_runtime_deepgram/mapping.hpp"

namespace kelvo::stt_runtime_deepgram {

using stt_core::secs_to_ms;

namespace {

// Prefers the punctuated form whenever it is present, so "hello" with "Hello," beside it comes out
// as "Hello,".
stt_core::TranscriptWord word_of(const DgWord& w) {
  return stt_core::TranscriptWord{w.punctuated_word ? *w.punctuated_word : w.word, secs_to_ms(w.start), secs_to_ms(w.end),
                                  w.confidence};
}

}  // namespace

// The model id comes from the caller, not from the reply. Missing parts leave the matching fields
// at their defaults.
stt_core::Transcript transcript_from(ListenResponse reply, std::string model) {
  stt_core::Transcript t;
  t.backend = stt_core::SttBackendKind::deepgram();
  t.model_id = std::move(model);
  if (reply.metadata && reply.metadata->duration) t.duration_secs = *reply.metadata->duration;
  if (reply.results) {
    auto& r = *reply.results;
    if (!r.channels.empty()) {
      auto& ch = r.channels.front();
      if (!ch.alternatives.empty()) t.text = ch.alternatives.front().transcript;
      t.language = ch.detected_language;
    }
    // Segments come from utterances alone; a reply without them has text but no segments.
    if (r.utterances) {
      for (const auto& u : *r.utterances) {
        stt_core::TranscriptSegment seg;
        seg.text = u.transcript;
        seg.start_ms = secs_to_ms(u.start);
        seg.end_ms = secs_to_ms(u.end);
        if (u.speaker) seg.speaker = stt_core::SpeakerTag{*u.speaker, std::nullopt};
        seg.confidence = u.confidence;
        for (const auto& w : u.words) seg.words.push_back(word_of(w));
        t.segments.push_back(std::move(seg));
      }
    }
  }
  return t;
}

std::vector<stt_core::StreamEvent> events_from(LiveMessage message) {
  namespace se = stt_core::stream_events;
  std::vector<stt_core::StreamEvent> out;
  if (auto* r = std::get_if<live::Results>(&message)) {
    // A result without alternatives gives no event at all, even when marked final.
    if (r->channel.alternatives.empty()) return out;
    const Alternative& alt = r->channel.alternatives.front();
    std::vector<stt_core::TranscriptWord> words;
    for (const auto& w : alt.words) words.push_back(word_of(w));
    // The last speaker announced in this message. Speakers 0, 0, 1 give turns at the first and
    // third words; a word without a speaker is skipped and does not reset it, so 0, none, 0 gives
    // one turn. It starts empty for each message, so a continuing speaker is announced again.
    std::optional<std::uint8_t> previous;
    for (const auto& w : words) {
      // The speaker of the first received word with this start: words with equal starts
      // take the first one's speaker.
      const DgWord* first = nullptr;
      for (const auto& dw : alt.words) {
        if (secs_to_ms(dw.start) == w.start_ms) {
          first = &dw;
          break;
        }
      }
      if (first == nullptr || !first->speaker) continue;
      if (previous && *previous == *first->speaker) continue;
      out.emplace_back(se::SpeakerTurn{stt_core::SpeakerTag{*first->speaker, std::nullopt}, w.start_ms});
      previous = *first->speaker;
    }
    const std::uint32_t start = secs_to_ms(r->start);
    // Added in seconds and converted once: start 1.5 with duration 2.25 ends at 3750 ms.
    const std::uint32_t end = secs_to_ms(r->start + r->duration);
    if (r->is_final.value_or(false)) {
      std::optional<stt_core::SpeakerTag> speaker;
      // A final segment holding several speakers is tagged with the last one announced.
      if (previous) speaker = stt_core::SpeakerTag{*previous, std::nullopt};
      out.emplace_back(se::Final{stt_core::TranscriptSegment{alt.transcript, start, end, std::move(words), speaker, alt.confidence}});
    } else {
      out.emplace_back(se::Partial{alt.transcript, start, end, std::move(words)});
    }
  } else if (auto* u = std::get_if<live::UtteranceEnd>(&message)) {
    out.emplace_back(se::UtteranceEnd{u->last_word_end ? secs_to_ms(*u->last_word_end) : 0u});
  } else if (auto* m = std::get_if<live::Metadata>(&message)) {
    // Both keys are present in the payload, null where the service sent nothing.
    json::Value payload = json::Value::object();
    payload["request_id"] = m->request_id ? json::Value(*m->request_id) : json::Value(nullptr);
    payload["model_info"] = m->model_info ? *m->model_info : json::Value(nullptr);
    out.emplace_back(se::Metadata{std::move(payload)});
  }
  return out;
}

std::optional<stt_core::SttError> failure_of(const LiveMessage& message) {
  const auto* e = std::get_if<live::Error>(&message);
  if (e == nullptr) return std::nullopt;
  // The description wins over the variant even when it is empty; the general text below then
  // replaces it.
  std::string text = e->description ? *e->description : e->variant ? *e->variant : "";
  if (text.empty()) text = "the service reported an error";
  return stt_core::SttError::backend(0, std::move(text));
}

}  // namespace kelvo::stt_runtime_deepgram
