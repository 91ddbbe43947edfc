/*
 * Turns parsed service records into the speech core's types without I/O or shared state. A
 * finished job goes through transcript_from. A streaming message is meant to pass through two
 * functions: failure_of, which picks out a reported error, and events_from, which gives the events
 * and the end-of-stream flag. events_from takes its message by value, so a caller that moves the
 * message in must ask failure_of first. close_failure covers a socket that closes with a failing
 * code.
 */
#include "stt_runtime_assemblyai/mapping.hpp"

#include "stt_remote_core/live_session.hpp"

namespace kelvo::stt_runtime_assemblyai {

namespace {

stt_core::TranscriptWord word_of(const AssemblyWord& w) { return stt_core::TranscriptWord{w.text, w.start, w.end, w.confidence}; }

// An integer from 1 to 65535 as itself; anything else as 0.
std::uint16_t code_of(const json::Value& v) {
  // The unsigned form is tested first, so a number too large for int64 is compared at full width
  // before it is narrowed: 4001 stays 4001, 70000 gives 0.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
  }
  // A code sent as text, such as "4001" in quotes, lands here, so failure_of reports it as Backend
  // with code 0 and not as Auth.
  return 0;
}

}  // namespace

stt_core::Transcript transcript_from(TranscriptResult r) {
  stt_core::Transcript t;
  t.text = r.text.value_or("");
  t.language = std::move(r.language_code);
  t.model_id = std::move(r.speech_model);
  t.backend = stt_core::SttBackendKind::assemblyai();
  t.duration_secs = r.audio_duration.value_or(0.0f);
  // Utterances win over the flat word list whenever the member is present; a present but empty
  // list gives no segments, even if words exist.
  if (r.utterances) {
    for (auto& u : *r.utterances) {
      stt_core::TranscriptSegment seg;
      seg.text = std::move(u.text);
      seg.start_ms = u.start;
      seg.end_ms = u.end;
      seg.confidence = u.confidence;
      if (u.words) {
        for (const auto& w : *u.words) seg.words.push_back(word_of(w));
      }
      // The id is derived from the label, "B" giving 1, and the label is kept beside it because
      // different labels can share an id.
      if (u.speaker) seg.speaker = stt_core::SpeakerTag{speaker_id(*u.speaker), *u.speaker};
      t.segments.push_back(std::move(seg));
    }
  } else if (r.words) {
    // Without utterances the whole text becomes one segment with no speaker. An empty word list
    // still adds it, with its times left at their defaults.
    stt_core::TranscriptSegment seg;
    seg.text = t.text;
    for (const auto& w : *r.words) seg.words.push_back(word_of(w));
    if (!r.words->empty()) {
      seg.start_ms = r.words->front().start;
      seg.end_ms = r.words->back().end;
    }
    t.segments.push_back(std::move(seg));
  }
  return t;
}

std::pair<std::vector<stt_core::StreamEvent>, bool> events_from(StreamingMessage message) {
  namespace se = stt_core::stream_events;
  std::vector<stt_core::StreamEvent> out;
  if (auto* b = std::get_if<live::Begin>(&message)) {
    json::Value payload = json::Value::object();
    payload["session_id"] = b->id ? json::Value(*b->id) : json::Value(nullptr);
    out.emplace_back(se::Metadata{std::move(payload)});
  } else if (auto* t = std::get_if<live::Turn>(&message)) {
    std::vector<stt_core::TranscriptWord> words;
    for (const auto& w : t->words) words.push_back(stt_core::TranscriptWord{w.text, w.start, w.end, w.confidence});
    const std::uint32_t start = t->words.empty() ? 0 : t->words.front().start;
    const std::uint32_t end = t->words.empty() ? 0 : t->words.back().end;
    if (t->end_of_turn) {
      out.emplace_back(se::Final{stt_core::TranscriptSegment{t->transcript, start, end, std::move(words), std::nullopt,
                                                             t->end_of_turn_confidence}});
      // Follows the Final and carries the same end time; a turn without words reports 0 for both.
      out.emplace_back(se::UtteranceEnd{end});
    } else {
      out.emplace_back(se::Partial{t->transcript, start, end, std::move(words)});
    }
  } else if (std::holds_alternative<live::Termination>(message)) {
    return {std::move(out), true};
  }
  // An Error or Other message gives no events and does not end the stream here; the error travels
  // through failure_of.
  return {std::move(out), false};
}

std::optional<stt_core::SttError> failure_of(const StreamingMessage& message) {
  const auto* e = std::get_if<live::Error>(&message);
  if (e == nullptr) return std::nullopt;
  const std::uint16_t code = e->error_code ? code_of(*e->error_code) : 0;
  if (code == kNotAuthorized) return stt_core::SttError::auth();
  std::string text = e->error.value_or("");
  if (text.empty()) text = "the service reported an error";
  return stt_core::SttError::backend(code, std::move(text));
}

stt_core::SttError close_failure(std::uint16_t code, std::string_view reason) {
  if (code == kNotAuthorized) return stt_core::SttError::auth();
  return stt_remote_core::backend_close_failure(code, reason);
}

}  // namespace kelvo::stt_runtime_assemblyai
