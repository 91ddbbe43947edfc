// Outside text the speech services send: batch replies, live messages and error bodies of the
// three cloud services. The first byte picks the reader, the rest is the message. Whatever the
// bytes, a message that reads maps to records whose words and segments come from it (none
// invented), whose JSON form dumps and reads back, and an error body always yields a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stt_runtime_assemblyai/mapping.hpp"
#include "stt_runtime_deepgram/mapping.hpp"
#include "stt_runtime_openai/records.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kelvo;

void round_trips(const json::Value& v) {
  auto back = json::parse(json::dump(v));
  check(back.has_value());
}

void check_transcript(const stt_core::Transcript& t) {
  round_trips(stt_core::to_json(t));
}

void check_events(const std::vector<stt_core::StreamEvent>& events) {
  for (const auto& e : events) {
    auto j = stt_core::to_json(e);
    if (j) round_trips(*j);
  }
}

std::size_t word_count(const stt_core::Transcript& t) {
  std::size_t n = 0;
  for (const auto& seg : t.segments) n += seg.words.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 8) {
    case 0: {
      auto r = stt_runtime_deepgram::read_listen_response(text);
      if (!r) break;
      std::size_t utterances = r->results && r->results->utterances ? r->results->utterances->size() : 0;
      auto t = stt_runtime_deepgram::transcript_from(std::move(*r), "nova-3");
      check(t.segments.size() == utterances);
      check_transcript(t);
      break;
    }
    case 1: {
      auto m = stt_runtime_deepgram::read_live_message(text);
      if (m) check_events(stt_runtime_deepgram::events_from(std::move(*m)));
      break;
    }
    case 2: {
      auto r = stt_runtime_assemblyai::read_result(text);
      if (!r) break;
      std::size_t words = r->words ? r->words->size() : 0;
      const bool by_utterance = r->utterances.has_value();
      auto t = stt_runtime_assemblyai::transcript_from(std::move(*r));
      if (!by_utterance) check(word_count(t) == words);
      check_transcript(t);
      break;
    }
    case 3: {
      auto m = stt_runtime_assemblyai::read_streaming_message(text);
      if (m) check_events(stt_runtime_assemblyai::events_from(std::move(*m)).first);
      break;
    }
    case 4: {
      (void)stt_runtime_assemblyai::read_upload(text);
      (void)stt_runtime_assemblyai::read_stub(text);
      // Speaker labels of any text map to an id; the same label always to the same id.
      check(stt_runtime_assemblyai::speaker_id(text) == stt_runtime_assemblyai::speaker_id(std::string(text)));
      break;
    }
    case 5: {
      auto r = stt_runtime_openai::read_verbose(text);
      if (!r) break;
      const std::size_t segments = r->segments.size();
      const std::size_t words = r->words.size();
      auto t = stt_runtime_openai::transcript_from_reply(std::move(*r), "whisper-1");
      check(t.segments.size() == segments);
      check(word_count(t) == (segments == 0 ? 0 : words));
      check_transcript(t);
      break;
    }
    default: {
      // The message is the service's own text or the whole body, never more than the body.
      const std::string message = stt_runtime_openai::api_error_message(text);
      check(message.size() <= text.size());
      break;
    }
  }
  return 0;
}
