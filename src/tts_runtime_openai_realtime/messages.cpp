/*
 * Translates between realtime session calls and the JSON texts of the OpenAI realtime WebSocket.
 * The outgoing functions build complete messages, and where they return several, these must be
 * sent in the order given. Incoming text goes through parse_server_event, which picks a struct by
 * the "type" member, and then map_server_message, which appends at most one item for the caller.
 * The only state carried between messages is the caller's audio sequence counter.
 */
#include "tts_runtime_openai_realtime/messages.hpp"

#include "core/base64.hpp"
#include "core/record.hpp"

namespace kelvo::tts_runtime_openai_realtime {

namespace ev = server_events;
namespace rt = tts_core::realtime_events;
using json::Value;
using stt_core::SttError;

// ---- Client messages -------------------------------------------------------------------------

namespace {
// Builds a message that has no member besides its type.
std::string typed(std::string_view type) { return json::dump(Value{{"type", type}}); }
}  // namespace

// Writes the three settings even when they are empty, so empty instructions go out as "" and are
// not left out.
std::string session_update_message(const std::string& voice, const std::string& instructions,
                                   const std::vector<std::string>& modalities) {
  Value session = Value::object();
  session["instructions"] = instructions;
  session["modalities"] = modalities;
  session["voice"] = voice;
  return json::dump(Value{{"session", std::move(session)}, {"type", "session.update"}});
}

// The first message adds the user's text to the conversation and the second asks for a reply.
// Reversed, the reply would be requested before the text was there.
std::vector<std::string> push_text_messages(const std::string& text) {
  Value content = Value::array({Value{{"text", text}, {"type", "input_text"}}});
  Value item{{"content", std::move(content)}, {"role", "user"}, {"type", "message"}};
  return {json::dump(Value{{"item", std::move(item)}, {"type", "conversation.item.create"}}),
          typed("response.create")};
}

std::string append_audio_message(const stt_core::Bytes& audio) {
  // Written directly rather than through a JSON value: the base64 alphabet needs no escaping,
  // so the text is the compact writer's, keys in order, with the audio encoded once, in place.
  constexpr std::string_view head = R"({"audio":")";
  // Begins with the quote that closes the audio string opened by head, so empty audio still gives
  // valid JSON.
  constexpr std::string_view tail = R"(","type":"input_audio_buffer.append"})";
  std::string out;
  // Reserves the exact final length, so appending does not reallocate: three audio bytes take 10 +
  // 4 + 37 = 51 characters.
  out.reserve(head.size() + base64::encoded_size(audio.size()) + tail.size());
  out.append(head);
  base64::encode_append(audio.view(), out);
  out.append(tail);
  return out;
}

// The commit goes first, so that the audio appended so far is part of the conversation when the
// reply is requested.
std::vector<std::string> commit_messages() { return {typed("input_audio_buffer.commit"), typed("response.create")}; }

// Names no response. The effect comes back later as a server message, which map_server_message
// turns into BargeIn.
std::string cancel_message() { return typed("response.cancel"); }

// ---- Server messages -------------------------------------------------------------------------

}  // namespace kelvo::tts_runtime_openai_realtime

namespace kelvo::record {
// Tells the record reader how to read the nested error object. A specialization has to be declared
// in this namespace and before its first use, which is why it stands between the client messages
// and the event table.
template <>
struct Read<tts_runtime_openai_realtime::server_events::ErrorBody> {
  static Result<tts_runtime_openai_realtime::server_events::ErrorBody> read(const Node& node) {
    using B = tts_runtime_openai_realtime::server_events::ErrorBody;
    // An error without "message" fails to parse, while one without "code" is accepted.
    static const auto fields = Fields<B>("struct ErrorBody").required("message", &B::message).optional("code", &B::code);
    return fields.read(node);
  }
};
}  // namespace kelvo::record

namespace kelvo::tts_runtime_openai_realtime {

namespace {

// Maps each "type" text to the struct that receives its members. A missing required member fails
// the whole message: "response.audio.delta" without "delta" is a parse error, but without
// "response_id" it is read normally.
const record::Tagged<ServerEvent>& server_event_reader() {
  using record::Fields;
  // Built on the first call and shared afterwards; initialization of a function's static is
  // thread-safe.
  static const auto reader = [] {
    record::Tagged<ServerEvent> t("ServerEvent", "type");
    t.variant("response.audio.delta", Fields<ev::AudioDelta>("struct variant ServerEvent::AudioDelta")
                                          .optional("response_id", &ev::AudioDelta::response_id)
                                          .required("delta", &ev::AudioDelta::delta));
    t.variant("response.audio_transcript.delta",
              Fields<ev::AudioTranscriptDelta>("struct variant ServerEvent::AudioTranscriptDelta")
                  .optional("response_id", &ev::AudioTranscriptDelta::response_id)
                  .required("delta", &ev::AudioTranscriptDelta::delta));
    t.variant("conversation.item.input_audio_transcription.completed",
              Fields<ev::InputTranscriptCompleted>("struct variant ServerEvent::InputTranscriptCompleted")
                  .optional("item_id", &ev::InputTranscriptCompleted::item_id)
                  .required("transcript", &ev::InputTranscriptCompleted::transcript));
    t.variant("input_audio_buffer.speech_started",
              Fields<ev::SpeechStarted>("struct variant ServerEvent::SpeechStarted")
                  .optional("item_id", &ev::SpeechStarted::item_id));
    t.variant("input_audio_buffer.speech_stopped",
              Fields<ev::SpeechStopped>("struct variant ServerEvent::SpeechStopped")
                  .optional("item_id", &ev::SpeechStopped::item_id));
    t.variant("response.cancelled", Fields<ev::ResponseCancelled>("struct variant ServerEvent::ResponseCancelled")
                                        .optional("response_id", &ev::ResponseCancelled::response_id));
    t.variant("response.done", Fields<ev::ResponseDone>("struct variant ServerEvent::ResponseDone")
                                   .optional("response", &ev::ResponseDone::response));
    t.variant("response.audio.done", Fields<ev::AudioDone>("struct variant ServerEvent::AudioDone")
                                         .optional("response_id", &ev::AudioDone::response_id));
    t.variant("error", Fields<ev::Error>("struct variant ServerEvent::Error").required("error", &ev::Error::error));
    // Types not listed above, such as "session.created", become Other and are later ignored, so an
    // unfamiliar event does not surface as an error.
    t.fallback([](const record::Node&, std::size_t) -> record::Result<ServerEvent> { return ServerEvent(ev::Other{}); });
    return t;
  }();
  return reader;
}

// A response object whose "status" is "cancelled"; any other shape is not.
bool is_cancelled(const json::Value& response) {
  if (!response.is_object()) return false;
  auto status = response.find("status");
  // The string test must come before get_ref, which throws on another type; a numeric status thus
  // counts as not cancelled.
  return status != response.end() && status->is_string() && status->get_ref<const std::string&>() == "cancelled";
}

// Merges several lambdas into one object with all their call operators, so std::visit picks one by
// the event's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

boost::system::result<ServerEvent, std::string> parse_server_event(std::string_view text) {
  auto r = record::read_text_with(text, {}, [](const record::Node& node) { return server_event_reader().read(node); });
  // The tag selects the error side explicitly, so the text cannot be taken for a value.
  if (!r) return boost::system::result<ServerEvent, std::string>(boost::system::in_place_error, r.error().to_string());
  return std::move(*r);
}

// Appends to out without clearing it, so items of earlier messages stay. Some messages add
// nothing, for example a finished response that was not cancelled.
void map_server_message(std::string_view text, std::uint64_t& seq, std::vector<tts_core::RealtimeItem>& out) {
  auto parsed = parse_server_event(text);
  if (!parsed) {
    // A message that cannot be read becomes an error item and leaves seq untouched; whether the
    // session goes on is up to the caller.
    out.emplace_back(SttError::transport("openai realtime parse: " + parsed.error()));
    return;
  }
  using tts_core::RealtimeEvent;
  // The parsed event must stay non-const. Otherwise none of the typed lambdas would match and the
  // generic one at the end would silently swallow each event. That last lambda also takes
  // AudioDone, Other and any alternative added without its own handler.
  std::visit(Overload{
                 [&](ev::AudioDelta& d) {
                   tts_core::AudioChunk chunk;
                   // Only audio advances the counter: with seq at 4 this chunk is number 4 and the
                   // next one 5, however many other events come between.
                   chunk.seq = seq++;
                   chunk.is_final = false;
                   // If the base64 cannot be decoded, the chunk keeps its default bytes but is
                   // still delivered under its number, so the sequence has no gap.
                   if (auto bytes = base64::decode_lenient(d.delta)) chunk.bytes = stt_core::Bytes::adopt(std::move(*bytes));
                   out.emplace_back(RealtimeEvent(rt::AudioOut{std::move(chunk)}));
                 },
                 [&](ev::AudioTranscriptDelta& d) {
                   out.emplace_back(RealtimeEvent(rt::OutboundText{std::move(d.delta), false}));
                 },
                 [&](ev::InputTranscriptCompleted& d) {
                   out.emplace_back(RealtimeEvent(rt::InboundTranscript{std::move(d.transcript), true}));
                 },
                 [&](ev::SpeechStarted&) { out.emplace_back(RealtimeEvent(rt::UserSpeechStarted{})); },
                 [&](ev::SpeechStopped&) { out.emplace_back(RealtimeEvent(rt::UserSpeechEnded{})); },
                 [&](ev::ResponseCancelled&) { out.emplace_back(RealtimeEvent(rt::BargeIn{})); },
                 [&](ev::ResponseDone& d) {
                   // The service reports a cancelled response (the user spoke over it, or we
                   // cancelled it) only here, by the response's status.
                   if (d.response && is_cancelled(*d.response)) out.emplace_back(RealtimeEvent(rt::BargeIn{}));
                 },
                 [&](ev::Error& e) {
                   // Only the message text is passed on; the optional code is not included.
                   out.emplace_back(SttError::backend(0, "openai realtime: " + e.error.message));
                 },
                 [](auto&) {},
             },
             *parsed);
}

}  // namespace kelvo::tts_runtime_openai_realtime
