#pragma once
// The OpenAI realtime wire messages: the client messages the session sends (compact JSON, the
// members of every object in ascending byte order) and the server messages it reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "stt_core/bytes.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::tts_runtime_openai_realtime {

// ---- Client messages -------------------------------------------------------------------------

// {"session": {"instructions", "modalities", "voice"}, "type": "session.update"}.
std::string session_update_message(const std::string& voice, const std::string& instructions,
                                   const std::vector<std::string>& modalities);
// The two messages of a pushed text: "conversation.item.create" with one user "input_text"
// item, then "response.create".
std::vector<std::string> push_text_messages(const std::string& text);
// "input_audio_buffer.append" with the bytes in padded standard base64.
std::string append_audio_message(const stt_core::Bytes& audio);
// "input_audio_buffer.commit", then "response.create".
std::vector<std::string> commit_messages();
// "response.cancel".
std::string cancel_message();

// ---- Server messages -------------------------------------------------------------------------

namespace server_events {
struct AudioDelta {
  std::optional<std::string> response_id;
  std::string delta;  // base64 audio
};
struct AudioTranscriptDelta {
  std::optional<std::string> response_id;
  std::string delta;
};
struct InputTranscriptCompleted {
  std::optional<std::string> item_id;
  std::string transcript;
};
struct SpeechStarted {
  std::optional<std::string> item_id;
};
struct SpeechStopped {
  std::optional<std::string> item_id;
};
struct ResponseCancelled {
  std::optional<std::string> response_id;
};
struct ResponseDone {
  std::optional<json::Value> response;  // read only for its "status"
};
struct AudioDone {
  std::optional<std::string> response_id;
};
struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
};
struct Error {
  ErrorBody error;
};
// Any other "type".
struct Other {};
}  // namespace server_events

using ServerEvent =
    std::variant<server_events::AudioDelta, server_events::AudioTranscriptDelta,
                 server_events::InputTranscriptCompleted, server_events::SpeechStarted, server_events::SpeechStopped,
                 server_events::ResponseCancelled, server_events::ResponseDone, server_events::AudioDone,
                 server_events::Error, server_events::Other>;

// One server text message: one JSON object (whitespace may follow) whose "type" member, wherever
// it stands, picks the variant; unlisted members are skipped; a repeated listed member, a
// missing required one or one of the wrong type fails. The error is the JSON reader's text.
boost::system::result<ServerEvent, std::string> parse_server_event(std::string_view text);

// What one server message publishes: audio deltas become audio_out chunks numbered by `seq`
// (advanced for every delta, also when its base64 does not decode, which gives empty bytes);
// "response.cancelled", and "response.done" whose "response" has the status "cancelled", are
// barge_in; a server "error" becomes Backend with status 0 "openai realtime: {message}"; a
// message that does not parse becomes Transport "openai realtime parse: {reader's text}".
void map_server_message(std::string_view text, std::uint64_t& seq, std::vector<tts_core::RealtimeItem>& out);

}  // namespace kelvo::tts_runtime_openai_realtime
