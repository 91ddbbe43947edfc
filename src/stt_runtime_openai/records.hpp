#pragma once
// The records of the OpenAI transcription service's verbose reply, its reader, the text of its
// error replies, and the reply as a Transcript.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stt_core/transcript.hpp"

namespace kelvo::stt_runtime_openai {

struct VerboseWord {
  std::string word;
  float start = 0.0f;  // seconds
  float end = 0.0f;
};

struct VerboseSegment {
  std::string text;
  float start = 0.0f;  // seconds
  float end = 0.0f;
  std::optional<float> avg_logprob;
};

struct VerboseTranscription {
  std::string text;
  std::optional<std::string> language;
  std::optional<float> duration;  // seconds
  std::vector<VerboseWord> words;
  std::vector<VerboseSegment> segments;
};

json::Result<VerboseTranscription> read_verbose(std::string_view text);
// The service's error message: the `message` of {"error": {"message": ...}} or of
// {"message": ...}, else the whole text.
std::string api_error_message(std::string_view text);

// Segments in reply order (milliseconds from single-precision seconds × 1000, confidence the
// segment's avg_logprob, no speaker); each word goes to the first segment whose span holds its
// start, else to the first segment, and is dropped when there are no segments.
stt_core::Transcript transcript_from_reply(VerboseTranscription reply, std::string model);

}  // namespace kelvo::stt_runtime_openai
