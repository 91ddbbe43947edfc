/*
 * Turns the JSON text of Deepgram's batch replies and live messages into the plain records. Each
 * Read specialization holds a table that ties member names to the fields they fill, and a record
 * that contains others is read through their specializations in turn, from the whole reply down to
 * the single word. The two functions at the end are the way in, and the record type they ask for
 * decides which table the reading starts from. The tables are function-local statics, built on
 * first use and shared by later calls.
 */
#include "stt_runtime_deepgram/records.hpp"

#include "core/record.hpp"

namespace kelvo::record {

using namespace kelvo::stt_runtime_deepgram;

// A word without its text or either time is refused, and that fails the whole message around it.
// The other three members may be absent, which leaves their optionals empty.
template <>
struct Read<DgWord> {
  static Result<DgWord> read(const Node& n) {
    static const auto fields = Fields<DgWord>("struct DgWord")
                                   .required("word", &DgWord::word)
                                   .required("start", &DgWord::start)
                                   .required("end", &DgWord::end)
                                   .nullable("confidence", &DgWord::confidence)
                                   .nullable("speaker", &DgWord::speaker)
                                   .nullable("punctuated_word", &DgWord::punctuated_word);
    return fields.read(n);
  }
};

// A missing "words" leaves the vector empty, so code that walks the words cannot tell an absent
// list from an empty one.
template <>
struct Read<Alternative> {
  static Result<Alternative> read(const Node& n) {
    static const auto fields = Fields<Alternative>("struct Alternative")
                                   .required("transcript", &Alternative::transcript)
                                   .nullable("confidence", &Alternative::confidence)
                                   .defaulted("words", &Alternative::words);
    return fields.read(n);
  }
};

// Serves both paths: batch results hold a list of these and a live Results message holds exactly
// one, so a change to what is required here affects both.
template <>
struct Read<Channel> {
  static Result<Channel> read(const Node& n) {
    static const auto fields = Fields<Channel>("struct Channel")
                                   .required("alternatives", &Channel::alternatives)
                                   .nullable("detected_language", &Channel::detected_language);
    return fields.read(n);
  }
};

template <>
struct Read<Utterance> {
  static Result<Utterance> read(const Node& n) {
    static const auto fields = Fields<Utterance>("struct Utterance")
                                   .required("start", &Utterance::start)
                                   .required("end", &Utterance::end)
                                   .required("transcript", &Utterance::transcript)
                                   .nullable("confidence", &Utterance::confidence)
                                   .nullable("speaker", &Utterance::speaker)
                                   .defaulted("words", &Utterance::words);
    return fields.read(n);
  }
};

// "utterances" stays an optional around a vector, so a reply without the list remains distinct
// from one with an empty list.
template <>
struct Read<ListenResults> {
  static Result<ListenResults> read(const Node& n) {
    static const auto fields = Fields<ListenResults>("struct ListenResults")
                                   .required("channels", &ListenResults::channels)
                                   .nullable("utterances", &ListenResults::utterances);
    return fields.read(n);
  }
};

template <>
struct Read<ListenMetadata> {
  static Result<ListenMetadata> read(const Node& n) {
    static const auto fields = Fields<ListenMetadata>("struct Metadata")
                                   .nullable("duration", &ListenMetadata::duration)
                                   .nullable("model_info", &ListenMetadata::model_info);
    return fields.read(n);
  }
};

// Neither member is required, so the text {} reads as a success with both optionals empty. Whoever
// consumes the record must test results before using it.
template <>
struct Read<ListenResponse> {
  static Result<ListenResponse> read(const Node& n) {
    static const auto fields = Fields<ListenResponse>("struct ListenResponse")
                                   .nullable("results", &ListenResponse::results)
                                   .nullable("metadata", &ListenResponse::metadata);
    return fields.read(n);
  }
};

// The "type" member picks the alternative of the variant, and only that alternative's table
// applies. A "Results" message without "start" is therefore an error, while a message of a type
// not named here becomes live::Other and the session can go on.
template <>
struct Read<LiveMessage> {
  static Result<LiveMessage> read(const Node& n) {
    // Only Results has required members; the other four kinds read successfully from their type
    // alone. The fallback ignores the node, so nothing of an unlisted message is kept.
    static const auto tagged =
        Tagged<LiveMessage>("WsMessage", "type")
            .variant("Results", Fields<live::Results>("struct variant WsMessage::Results")
                                    .required("channel", &live::Results::channel)
                                    .optional("is_final", &live::Results::is_final)
                                    .optional("speech_final", &live::Results::speech_final)
                                    .required("start", &live::Results::start)
                                    .required("duration", &live::Results::duration))
            .variant("Metadata", Fields<live::Metadata>("struct variant WsMessage::Metadata")
                                     .optional("request_id", &live::Metadata::request_id)
                                     .optional("model_info", &live::Metadata::model_info))
            .variant("SpeechStarted", Fields<live::SpeechStarted>("struct variant WsMessage::SpeechStarted")
                                          .optional("timestamp", &live::SpeechStarted::timestamp))
            .variant("UtteranceEnd", Fields<live::UtteranceEnd>("struct variant WsMessage::UtteranceEnd")
                                         .optional("last_word_end", &live::UtteranceEnd::last_word_end))
            .variant("Error", Fields<live::Error>("struct variant WsMessage::Error")
                                  .optional("description", &live::Error::description)
                                  .optional("variant", &live::Error::variant))
            .fallback([](const Node&, std::size_t) -> Result<LiveMessage> { return LiveMessage(live::Other{}); });
    return tagged.read(n);
  }
};

}  // namespace kelvo::record

namespace kelvo::stt_runtime_deepgram {

// Uses the same read options as read_live_message; a change to one probably belongs in both.
json::Result<ListenResponse> read_listen_response(std::string_view text) {
  return record::read_text<ListenResponse>(text, json::ReadOptions{128, true});
}

json::Result<LiveMessage> read_live_message(std::string_view text) {
  return record::read_text<LiveMessage>(text, json::ReadOptions{128, true});
}

}  // namespace kelvo::stt_runtime_deepgram
