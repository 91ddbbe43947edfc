/*
 * Reads the OpenAI service's verbose transcription reply, extracts the message from its error
 * replies, and maps a reply to a Transcript. The Read specializations nest, the transcription's
 * table drawing on those for words and segments. The reply keeps words and segments as two
 * separate lists, and the mapping joins them by time once the segments are in place.
 */
#include "stt_runtime_openai/records.hpp"

#include "core/record.hpp"

namespace kelvo::record {

using namespace kelvo::stt_runtime_openai;

template <>
struct Read<VerboseWord> {
  static Result<VerboseWord> read(const Node& n) {
    static const auto fields = Fields<VerboseWord>("struct VerboseWord")
                                   .required("word", &VerboseWord::word)
                                   .required("start", &VerboseWord::start)
                                   .required("end", &VerboseWord::end);
    return fields.read(n);
  }
};

// Only avg_logprob may be missing; the mapped segment then has no confidence.
template <>
struct Read<VerboseSegment> {
  static Result<VerboseSegment> read(const Node& n) {
    static const auto fields = Fields<VerboseSegment>("struct VerboseSegment")
                                   .required("text", &VerboseSegment::text)
                                   .required("start", &VerboseSegment::start)
                                   .required("end", &VerboseSegment::end)
                                   .optional("avg_logprob", &VerboseSegment::avg_logprob);
    return fields.read(n);
  }
};

// Only "text" is required. Absent words or segments leave empty vectors, so a reply of text alone
// still gives a Transcript.
template <>
struct Read<VerboseTranscription> {
  static Result<VerboseTranscription> read(const Node& n) {
    static const auto fields = Fields<VerboseTranscription>("struct VerboseTranscription")
                                   .required("text", &VerboseTranscription::text)
                                   .optional("language", &VerboseTranscription::language)
                                   .optional("duration", &VerboseTranscription::duration)
                                   .defaulted("words", &VerboseTranscription::words)
                                   .defaulted("segments", &VerboseTranscription::segments);
    return fields.read(n);
  }
};

}  // namespace kelvo::record

namespace kelvo::stt_runtime_openai {

using stt_core::secs_to_ms;

json::Result<VerboseTranscription> read_verbose(std::string_view text) {
  return record::read_text<VerboseTranscription>(text, json::ReadOptions{128, true});
}

// Never fails: text that is not a JSON object, or has no string message, is returned unchanged. An
// "error" that is not an object is passed over, so {"error": "x", "message": "y"} gives y.
std::string api_error_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed && parsed->is_object()) {
    const json::Value& v = *parsed;
    if (auto it = v.find("error"); it != v.end() && it->is_object()) {
      if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
    }
    if (auto m = v.find("message"); m != v.end() && m->is_string()) return m->get<std::string>();
  }
  return std::string(text);
}

stt_core::Transcript transcript_from_reply(VerboseTranscription reply, std::string model) {
  stt_core::Transcript t;
  t.text = std::move(reply.text);
  t.language = std::move(reply.language);
  t.duration_secs = reply.duration.value_or(0.0f);
  t.backend = stt_core::SttBackendKind::openai();
  t.model_id = std::move(model);
  // The segments must all be in place before any word is assigned, since the words are matched
  // against their converted times.
  for (auto& s : reply.segments) {
    t.segments.push_back(stt_core::TranscriptSegment{std::move(s.text), secs_to_ms(s.start), secs_to_ms(s.end), {},
                                                     std::nullopt, s.avg_logprob});
  }
  // Needed because the fallback below writes to index 0, which does not exist in an empty list.
  // The full text is already set by then.
  if (t.segments.empty()) return t;
  for (auto& w : reply.words) {
    stt_core::TranscriptWord word{std::move(w.word), secs_to_ms(w.start), secs_to_ms(w.end), std::nullopt};
    std::size_t target = 0;
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
      // The start is inclusive and the end exclusive, so a word on a boundary belongs to the later
      // segment. With segments 0 to 1500 and 1500 to 3000, a word starting at 1500 goes to the
      // second; one starting at 3200 matches neither and stays with target 0. Where spans overlap,
      // the earlier segment in the list wins.
      if (t.segments[i].start_ms <= word.start_ms && t.segments[i].end_ms > word.start_ms) {
        target = i;
        break;
      }
    }
    t.segments[target].words.push_back(std::move(word));
  }
  return t;
}

}  // namespace kelvo::stt_runtime_openai
