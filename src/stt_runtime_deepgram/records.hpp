#pragma once
// The JSON records in which Deepgram returns transcriptions, batch and live, and the live
// session's server messages. Unknown members are skipped at any depth; a member given twice,
// a missing required member or a value of the wrong type fails the whole message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kelvo::stt_runtime_deepgram {

struct DgWord {
  std::string word;
  float start = 0.0f;  // seconds
  float end = 0.0f;
  std::optional<float> confidence;
  std::optional<std::uint8_t> speaker;
  std::optional<std::string> punctuated_word;
};

struct Alternative {
  std::string transcript;
  std::optional<float> confidence;
  std::vector<DgWord> words;
};

struct Channel {
  std::vector<Alternative> alternatives;
  std::optional<std::string> detected_language;
};

struct Utterance {
  float start = 0.0f;
  float end = 0.0f;
  std::string transcript;
  std::optional<float> confidence;
  std::optional<std::uint8_t> speaker;
  std::vector<DgWord> words;
};

struct ListenResults {
  std::vector<Channel> channels;
  std::optional<std::vector<Utterance>> utterances;
};

struct ListenMetadata {
  std::optional<float> duration;
  std::optional<json::Value> model_info;
};

struct ListenResponse {
  std::optional<ListenResults> results;
  std::optional<ListenMetadata> metadata;
};

// The live server messages, by their "type".
namespace live {
struct Results {
  Channel channel;
  std::optional<bool> is_final;
  std::optional<bool> speech_final;
  float start = 0.0f;
  float duration = 0.0f;
};
struct Metadata {
  std::optional<std::string> request_id;
  std::optional<json::Value> model_info;
};
struct SpeechStarted {
  std::optional<float> timestamp;
};
struct UtteranceEnd {
  std::optional<float> last_word_end;
};
// The service's report of a failure, which it follows with a close. Every member is read as
// optional: whatever such a message holds, it is a failure.
struct Error {
  std::optional<std::string> description;
  std::optional<std::string> variant;
};
struct Other {};
}  // namespace live

using LiveMessage =
    std::variant<live::Results, live::Metadata, live::SpeechStarted, live::UtteranceEnd, live::Error, live::Other>;

// The whole text must be one JSON value with only whitespace after it.
json::Result<ListenResponse> read_listen_response(std::string_view text);
json::Result<LiveMessage> read_live_message(std::string_view text);

}  // namespace kelvo::stt_runtime_deepgram
