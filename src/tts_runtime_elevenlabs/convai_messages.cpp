/*
 * Parses the server's JSON messages into ConvaiMessage and writes the client's audio message. The
 * Read specializations describe the nested event objects; reader() maps each "type" tag to a
 * variant alternative whose fields may in turn be such objects. parse_convai_message runs that
 * table over the text and turns a failure into a plain string. The specializations stand before
 * reader() because a template must be specialized before its first use.
 */
#include "tts_runtime_elevenlabs/convai_messages.hpp"

#include "core/base64.hpp"
#include "core/record.hpp"

namespace kelvo::record {

using kelvo::tts_runtime_elevenlabs::ConvaiAudioEvent;
using kelvo::tts_runtime_elevenlabs::ConvaiTextEvent;
using kelvo::tts_runtime_elevenlabs::ConvaiTranscriptEvent;

// The field table is a function-local static, built on the first read and shared by later ones.
template <>
struct Read<ConvaiAudioEvent> {
  static Result<ConvaiAudioEvent> read(const Node& n) {
    static const auto f = Fields<ConvaiAudioEvent>("struct AudioEvent")
                              .required("audio_base_64", &ConvaiAudioEvent::audio_base_64)
                              .optional("event_id", &ConvaiAudioEvent::event_id);
    return f.read(n);
  }
};
// Replies and corrections share this type, so no single field can be required: an object with none
// of the three still parses, and the session then emits no event for it.
template <>
struct Read<ConvaiTextEvent> {
  static Result<ConvaiTextEvent> read(const Node& n) {
    static const auto f = Fields<ConvaiTextEvent>("struct TextEvent")
                              .optional("agent_response", &ConvaiTextEvent::agent_response)
                              .optional("corrected_response", &ConvaiTextEvent::corrected_response)
                              .optional("corrected_agent_response", &ConvaiTextEvent::corrected_agent_response);
    return f.read(n);
  }
};
template <>
struct Read<ConvaiTranscriptEvent> {
  static Result<ConvaiTranscriptEvent> read(const Node& n) {
    static const auto f = Fields<ConvaiTranscriptEvent>("struct TranscriptEvent")
                              .required("user_transcript", &ConvaiTranscriptEvent::user_transcript);
    return f.read(n);
  }
};

}  // namespace kelvo::record

namespace kelvo::tts_runtime_elevenlabs {

namespace {

// Built once, on the first call, and handed out by reference. A new message kind needs an entry
// here, an alternative in ConvaiMessage and, if it should be reported, a case in the session's
// Reader.
const record::Tagged<ConvaiMessage>& reader() {
  using record::Fields;
  static const auto tagged = [] {
    record::Tagged<ConvaiMessage> t("ConvaiMessage", "type");
    t.variant("conversation_initiation_metadata",
              Fields<convai::InitMeta>("struct variant ConvaiMessage::InitMeta")
                  .optional("conversation_id", &convai::InitMeta::conversation_id));
    t.variant("audio", Fields<convai::Audio>("struct variant ConvaiMessage::Audio")
                           .required("audio_event", &convai::Audio::audio_event));
    t.variant("user_transcript", Fields<convai::UserTranscript>("struct variant ConvaiMessage::UserTranscript")
                                     .required("user_transcription_event",
                                               &convai::UserTranscript::user_transcription_event));
    t.variant("agent_response", Fields<convai::AgentResponse>("struct variant ConvaiMessage::AgentResponse")
                                    .required("agent_response_event", &convai::AgentResponse::agent_response_event));
    t.variant("agent_response_correction",
              Fields<convai::AgentCorrection>("struct variant ConvaiMessage::AgentCorrection")
                  .required("agent_response_correction_event",
                            &convai::AgentCorrection::agent_response_correction_event));
    // The tag alone decides this one: it yields a fixed value and has no fields to read.
    t.unit("interruption", ConvaiMessage(convai::Interruption{}));
    t.variant("ping", Fields<convai::Ping>("struct variant ConvaiMessage::Ping").required("ping_event", &convai::Ping::ping_event));
    // An unlisted tag becomes Other instead of an error, so message kinds the service adds later
    // do not show up as parse failures in the session.
    t.fallback([](const record::Node&, std::size_t) -> record::Result<ConvaiMessage> {
      return ConvaiMessage(convai::Other{});
    });
    return t;
  }();
  return tagged;
}

}  // namespace

boost::system::result<ConvaiMessage, std::string> parse_convai_message(std::string_view text) {
  using R = boost::system::result<ConvaiMessage, std::string>;
  auto r = record::read_text_with(text, {}, [](const record::Node& node) { return reader().read(node); });
  // The tag picks the error side explicitly, so the reader's message cannot be mistaken for a
  // value.
  if (!r) return R(boost::system::in_place_error, r.error().to_string());
  return std::move(*r);
}

// The bytes 01 02 03 give {"user_audio_chunk": "AQID"}. Empty audio would still produce a message;
// push_audio filters it out beforehand.
std::string convai_audio_message(const stt_core::Bytes& audio) {
  return json::dump(json::Value{{"user_audio_chunk", base64::encode(audio.view())}});
}

}  // namespace kelvo::tts_runtime_elevenlabs
