#pragma once
// The JSON records of AssemblyAI's REST API (the create request written, the replies read) and
// of its live streaming messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kelvo::stt_runtime_assemblyai {

struct TranscriptRequest {
  std::string audio_url;
  std::string speech_model;
  std::optional<std::string> language_code;  // written as null when absent, never left out
  bool speaker_labels = false;
  bool punctuate = true;
  bool format_text = true;
};
// Compact JSON with the members in declared order.
std::string write_request(const TranscriptRequest& request);

struct UploadResponse {
  std::string upload_url;
};

struct TranscriptStub {
  std::string id;
  std::string status;
};

struct AssemblyWord {
  std::string text;
  std::uint32_t start = 0;  // milliseconds
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<std::string> speaker;  // read and discarded
};

struct AssemblyUtterance {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<std::string> speaker;
  std::optional<std::vector<AssemblyWord>> words;
};

struct TranscriptResult {
  std::string id;
  std::string status;
  std::optional<std::string> text;
  std::optional<std::string> language_code;
  std::optional<std::vector<AssemblyUtterance>> utterances;
  std::optional<std::vector<AssemblyWord>> words;
  std::optional<float> audio_duration;  // seconds
  std::optional<std::string> speech_model;
  std::optional<std::string> error;
};

json::Result<UploadResponse> read_upload(std::string_view text);
json::Result<TranscriptStub> read_stub(std::string_view text);
json::Result<TranscriptResult> read_result(std::string_view text);

namespace live {
struct Begin {
  std::optional<std::string> id;
  std::optional<std::uint64_t> expires_at;
};
struct TurnWord {
  std::string text;
  std::uint32_t start = 0;  // milliseconds
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<bool> word_is_final;
};
struct Turn {
  std::int32_t turn_order = 0;
  bool turn_is_formatted = false;
  bool end_of_turn = false;
  std::string transcript;
  std::optional<float> end_of_turn_confidence;
  std::vector<TurnWord> words;
};
struct Termination {
  std::optional<float> audio_duration_seconds;
};
// The service's report of a failure, sent just before it closes. Every member is read as
// optional, the code as any JSON value: whatever such a message holds, it is a failure.
struct Error {
  std::optional<json::Value> error_code;
  std::optional<std::string> error;
};
struct Other {};
}  // namespace live

using StreamingMessage = std::variant<live::Begin, live::Turn, live::Termination, live::Other, live::Error>;
json::Result<StreamingMessage> read_streaming_message(std::string_view text);

// The speaker id of a label: its first character, upper-cased when an ASCII lower-case
// letter, minus 'A' (0 below 'A', at most 255); 0 for an empty label.
std::uint8_t speaker_id(std::string_view label);

}  // namespace kelvo::stt_runtime_assemblyai
