/*
 * Defines how each JSON record is read and how the create request is written. Every Read
 * specialization holds a table that ties JSON names to struct members, and the read functions
 * below run a reply's text through the matching table. Streaming messages add one step: their
 * "type" member picks the variant, and an unlisted type becomes Other, not an error. A new reply
 * member needs both a struct field and a table entry. The file also turns speaker labels into
 * small numeric ids.
 */
#include "stt_runtime_assemblyai/records.hpp"

#include "core/record.hpp"
#include "core/text.hpp"

namespace kelvo::record {

using namespace kelvo::stt_runtime_assemblyai;

// Stands before the utterance and result readers, whose members hold vectors of this type: a
// specialization must be declared before a use that would instantiate it.
template <>
struct Read<AssemblyWord> {
  static Result<AssemblyWord> read(const Node& n) {
    // A function-local static: the table is built on the first read, with thread-safe
    // initialization, and later reads share it unchanged. The other readers here do the same.
    static const auto fields = Fields<AssemblyWord>("struct AssemblyWord")
                                   .required("text", &AssemblyWord::text)
                                   .required("start", &AssemblyWord::start)
                                   .required("end", &AssemblyWord::end)
                                   .optional("confidence", &AssemblyWord::confidence)
                                   .optional("speaker", &AssemblyWord::speaker);
    return fields.read(n);
  }
};

template <>
struct Read<AssemblyUtterance> {
  static Result<AssemblyUtterance> read(const Node& n) {
    static const auto fields = Fields<AssemblyUtterance>("struct Utterance")
                                   .required("text", &AssemblyUtterance::text)
                                   .required("start", &AssemblyUtterance::start)
                                   .required("end", &AssemblyUtterance::end)
                                   .optional("confidence", &AssemblyUtterance::confidence)
                                   .optional("speaker", &AssemblyUtterance::speaker)
                                   .optional("words", &AssemblyUtterance::words);
    return fields.read(n);
  }
};

template <>
struct Read<UploadResponse> {
  static Result<UploadResponse> read(const Node& n) {
    static const auto fields = Fields<UploadResponse>("struct UploadResponse").required("upload_url", &UploadResponse::upload_url);
    return fields.read(n);
  }
};

// The create reply reduced to what polling needs. Both members are required, so a reply without an
// id fails here and not later with a malformed poll address.
template <>
struct Read<TranscriptStub> {
  static Result<TranscriptStub> read(const Node& n) {
    static const auto fields = Fields<TranscriptStub>("struct TranscriptStub")
                                   .required("id", &TranscriptStub::id)
                                   .required("status", &TranscriptStub::status);
    return fields.read(n);
  }
};

// Only id and status are required, because a job still queued or processing has no text yet. The
// same record serves pending, finished and failed jobs, and the caller tells them apart by status.
template <>
struct Read<TranscriptResult> {
  static Result<TranscriptResult> read(const Node& n) {
    static const auto fields = Fields<TranscriptResult>("struct TranscriptResult")
                                   .required("id", &TranscriptResult::id)
                                   .required("status", &TranscriptResult::status)
                                   .optional("text", &TranscriptResult::text)
                                   .optional("language_code", &TranscriptResult::language_code)
                                   .optional("utterances", &TranscriptResult::utterances)
                                   .optional("words", &TranscriptResult::words)
                                   .optional("audio_duration", &TranscriptResult::audio_duration)
                                   .optional("speech_model", &TranscriptResult::speech_model)
                                   .optional("error", &TranscriptResult::error);
    return fields.read(n);
  }
};

template <>
struct Read<live::TurnWord> {
  static Result<live::TurnWord> read(const Node& n) {
    static const auto fields = Fields<live::TurnWord>("struct TurnWord")
                                   .required("text", &live::TurnWord::text)
                                   .required("start", &live::TurnWord::start)
                                   .required("end", &live::TurnWord::end)
                                   .optional("confidence", &live::TurnWord::confidence)
                                   .optional("word_is_final", &live::TurnWord::word_is_final);
    return fields.read(n);
  }
};

template <>
struct Read<StreamingMessage> {
  static Result<StreamingMessage> read(const Node& n) {
    // The tag selects the field table. In a Turn, "words" is defaulted, so a message without it
    // reads as an empty vector, and the event mapping then uses 0 for both times. Begin,
    // Termination and Error have no required members, so a sparse message of these types still
    // reads as its own kind.
    static const auto tagged =
        Tagged<StreamingMessage>("StreamingMessage", "type")
            .variant("Begin", Fields<live::Begin>("struct variant StreamingMessage::Begin")
                                  .optional("id", &live::Begin::id)
                                  .optional("expires_at", &live::Begin::expires_at))
            .variant("Turn", Fields<live::Turn>("struct TurnMessage")
                                 .required("turn_order", &live::Turn::turn_order)
                                 .required("turn_is_formatted", &live::Turn::turn_is_formatted)
                                 .required("end_of_turn", &live::Turn::end_of_turn)
                                 .required("transcript", &live::Turn::transcript)
                                 .optional("end_of_turn_confidence", &live::Turn::end_of_turn_confidence)
                                 .defaulted("words", &live::Turn::words))
            .variant("Termination", Fields<live::Termination>("struct variant StreamingMessage::Termination")
                                        .optional("audio_duration_seconds", &live::Termination::audio_duration_seconds))
            .variant("Error", Fields<live::Error>("struct variant StreamingMessage::Error")
                                  .optional("error_code", &live::Error::error_code)
                                  .optional("error", &live::Error::error))
            .fallback([](const Node&, std::size_t) -> Result<StreamingMessage> { return StreamingMessage(live::Other{}); });
    return tagged.read(n);
  }
};

}  // namespace kelvo::record

namespace kelvo::stt_runtime_assemblyai {

namespace {
// Shared by the four read functions, so all replies are parsed under the same options.
constexpr json::ReadOptions kOptions{128, true};
}

// The ordered value keeps insertion order, so the order of these assignments is the order in the
// output. With defaults it gives
// {"audio_url":"u","speech_model":"universal","language_code":null,"speaker_labels":false,"punctuate":true,"format_text":true}.
std::string write_request(const TranscriptRequest& r) {
  json::OrderedValue v = json::OrderedValue::object();
  v["audio_url"] = r.audio_url;
  v["speech_model"] = r.speech_model;
  // Both arms are spelled out as json values because the conditional operator needs one common
  // type.
  v["language_code"] = r.language_code ? json::OrderedValue(*r.language_code) : json::OrderedValue(nullptr);
  v["speaker_labels"] = r.speaker_labels;
  v["punctuate"] = r.punctuate;
  v["format_text"] = r.format_text;
  return json::dump(v);
}

json::Result<UploadResponse> read_upload(std::string_view text) { return record::read_text<UploadResponse>(text, kOptions); }
json::Result<TranscriptStub> read_stub(std::string_view text) { return record::read_text<TranscriptStub>(text, kOptions); }
json::Result<TranscriptResult> read_result(std::string_view text) { return record::read_text<TranscriptResult>(text, kOptions); }
json::Result<StreamingMessage> read_streaming_message(std::string_view text) {
  return record::read_text<StreamingMessage>(text, kOptions);
}

// Worked cases: "A" gives 0, "c" is raised to "C" and gives 2, "Z" gives 25, and "Bob" gives 1
// since the rest of the label is not looked at.
std::uint8_t speaker_id(std::string_view label) {
  if (label.empty()) return 0;
  // Decodes a whole code point, not a byte, so a label starting with a multi-byte character counts
  // as that character.
  char32_t cp = text::decode_utf8(label, 0).code_point;
  if (cp >= 'a' && cp <= 'z') cp = cp - 'a' + 'A';
  // Must precede the subtraction: char32_t is unsigned, so "1" (49) minus 65 would wrap to a huge
  // value and come out as 255 instead of 0.
  if (cp < 65) return 0;
  const char32_t id = cp - 65;
  // Clamped before the cast, which would otherwise keep the low eight bits: an id of 256 would
  // become 0 and merge with speaker "A".
  return static_cast<std::uint8_t>(id > 255 ? 255 : id);
}

}  // namespace kelvo::stt_runtime_assemblyai
