/*
 * Builds the JSON texts a client sends and turns each server text into realtime events. The Read
 * specialisations say which JSON member fills which field, nested from the envelope down to the
 * inline data, so one read yields a complete envelope or nothing. map_server_message then walks
 * the envelope and appends events to the caller's vector, moving the texts out of it. Apart from
 * the constant field tables no state is kept here: the audio counter belongs to the caller, who
 * must pass the same one for every message of a session.
 */
#include "tts_runtime_gemini_live/messages.hpp"

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::record {

using namespace kelvo::tts_runtime_gemini_live;

template <>
struct Read<InlineData> {
  static Result<InlineData> read(const Node& n) {
    // Built on the first read and reused by later ones; the language runs this initialisation once
    // even when several threads arrive together. The tables below work the same way.
    static const auto f = Fields<InlineData>("struct InlineData")
                              .required("mimeType", &InlineData::mime_type)
                              .required("data", &InlineData::data);
    return f.read(n);
  }
};
template <>
struct Read<Part> {
  static Result<Part> read(const Node& n) {
    // Both members may be missing: a part of some other kind still parses and simply publishes
    // nothing, instead of spoiling the whole message.
    static const auto f =
        Fields<Part>("struct Part").optional("inlineData", &Part::inline_data).optional("text", &Part::text);
    return f.read(n);
  }
};
template <>
struct Read<ModelTurn> {
  static Result<ModelTurn> read(const Node& n) {
    // "parts" may be absent (no parts) but not null.
    static const auto f = Fields<ModelTurn>("struct ModelTurn").defaulted("parts", &ModelTurn::parts);
    return f.read(n);
  }
};
template <>
struct Read<TranscriptionPart> {
  static Result<TranscriptionPart> read(const Node& n) {
    static const auto f = Fields<TranscriptionPart>("struct TranscriptionPart").required("text", &TranscriptionPart::text);
    return f.read(n);
  }
};
template <>
struct Read<ServerContent> {
  static Result<ServerContent> read(const Node& n) {
    static const auto f = Fields<ServerContent>("struct ServerContent")
                              .optional("modelTurn", &ServerContent::model_turn)
                              .optional("inputTranscription", &ServerContent::input_transcription)
                              .optional("outputTranscription", &ServerContent::output_transcription)
                              .optional("interrupted", &ServerContent::interrupted)
                              .optional("turnComplete", &ServerContent::turn_complete);
    return f.read(n);
  }
};
template <>
struct Read<ServerEnvelope> {
  static Result<ServerEnvelope> read(const Node& n) {
    // A message without serverContent, such as setupComplete, is a valid envelope with nothing in
    // it, which map_server_message passes over.
    static const auto f =
        Fields<ServerEnvelope>("struct ServerEnvelope").optional("serverContent", &ServerEnvelope::server_content);
    return f.read(n);
  }
};

}  // namespace kelvo::record

namespace kelvo::tts_runtime_gemini_live {

namespace rt = tts_core::realtime_events;
using json::Value;
using tts_core::RealtimeEvent;

std::string setup_message(const std::string& model, const std::string& voice,
                          const std::optional<std::string>& instructions,
                          const std::vector<std::string>& response_modalities) {
  Value voice_config{{"prebuilt_voice_config", Value{{"voice_name", voice}}}};
  Value generation{{"response_modalities", response_modalities},
                   {"speech_config", Value{{"voice_config", std::move(voice_config)}}}};
  Value setup{{"generation_config", std::move(generation)}, {"model", model}};
  if (instructions) {
    setup["system_instruction"] = Value{{"parts", Value::array({Value{{"text", *instructions}}})}};
  }
  return json::dump(Value{{"setup", std::move(setup)}});
}

// Each text is a whole user turn, since turn_complete goes out in the same message; no later
// commit is needed to get an answer.
std::string text_message(const std::string& text) {
  Value turn{{"parts", Value::array({Value{{"text", text}}})}, {"role", "user"}};
  return json::dump(
      Value{{"client_content", Value{{"turn_complete", true}, {"turns", Value::array({std::move(turn)})}}}});
}

// The bytes are labelled as 16000 Hz PCM without being checked or converted, so the caller must
// push audio in that form. Base64 makes the message about a third longer than the audio.
std::string audio_message(const stt_core::Bytes& audio) {
  Value chunk{{"data", base64::encode(audio.view())}, {"mime_type", "audio/pcm;rate=16000"}};
  return json::dump(Value{{"realtime_input", Value{{"media_chunks", Value::array({std::move(chunk)})}}}});
}

// Differs from a text message only in its empty list of turns, so it adds no words to the
// conversation.
std::string interrupt_message() {
  return json::dump(Value{{"client_content", Value{{"turn_complete", true}, {"turns", Value::array()}}}});
}

std::optional<ServerEnvelope> parse_envelope(std::string_view text) {
  auto r = record::read_text<ServerEnvelope>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Events are appended and what the vector already holds is kept. With seq at 4, two audio parts,
// the second also holding a text, give audio 4, audio 5 and then the text, and leave seq at 6.
void map_server_message(std::string_view text, std::uint64_t& seq, std::vector<tts_core::RealtimeItem>& out) {
  auto envelope = parse_envelope(text);
  if (!envelope || !envelope->server_content) return;
  auto& content = *envelope->server_content;
  if (content.model_turn) {
    for (auto& part : content.model_turn->parts) {
      // Inline data of another type is passed over and takes no number, but a text in the same
      // part is still published.
      if (part.inline_data && part.inline_data->mime_type.starts_with("audio/")) {
        tts_core::AudioChunk chunk;
        chunk.seq = seq++;
        if (auto bytes = base64::decode_lenient(part.inline_data->data)) {
          chunk.bytes = stt_core::Bytes::adopt(std::move(*bytes));
        }
        out.emplace_back(RealtimeEvent(rt::AudioOut{std::move(chunk)}));
      }
      if (part.text) out.emplace_back(RealtimeEvent(rt::OutboundText{std::move(*part.text), false}));
    }
  }
  if (content.input_transcription) {
    out.emplace_back(RealtimeEvent(rt::InboundTranscript{std::move(content.input_transcription->text), true}));
  }
  if (content.output_transcription) {
    out.emplace_back(RealtimeEvent(rt::OutboundText{std::move(content.output_transcription->text), true}));
  }
  // Comes last, so audio from the same message is ahead of it, and a listener that drops pending
  // audio on a barge-in drops that too. An absent flag counts as false.
  if (content.interrupted.value_or(false)) out.emplace_back(RealtimeEvent(rt::BargeIn{}));
}

}  // namespace kelvo::tts_runtime_gemini_live
