// Server messages of the realtime voice services and the base64 audio inside them. Whatever
// the bytes: lenient decoding round-trips through the encoder; one OpenAI message publishes at
// most one item and numbers at most one audio chunk; Gemini numbers exactly the audio chunks
// it publishes; the ElevenLabs reader either parses or says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base64.hpp"
#include "tts_runtime_elevenlabs/convai_messages.hpp"
#include "tts_runtime_gemini_live/messages.hpp"
#include "tts_runtime_openai_realtime/messages.hpp"
#include "fuzz_check.hpp"

namespace {

std::size_t audio_items(const std::vector<kelvo::tts_core::RealtimeItem>& items) {
  std::size_t n = 0;
  for (const auto& item : items) {
    if (item && std::holds_alternative<kelvo::tts_core::realtime_events::AudioOut>(*item)) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64::decode_lenient(text)) {
    std::size_t significant = 0;
    for (char c : text) significant += (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r');
    check(decoded->size() <= (significant + 3) / 4 * 3);
    check(base64::decode_lenient(base64::encode(*decoded)) == decoded);
  }

  {
    std::uint64_t seq = 7;
    std::vector<tts_core::RealtimeItem> out;
    tts_runtime_openai_realtime::map_server_message(text, seq, out);
    check(out.size() <= 1);
    check(seq - 7 == audio_items(out));
    for (const auto& item : out) {
      if (!item) check(item.error().message().starts_with("openai realtime"));
    }
  }

  {
    std::uint64_t seq = 0;
    std::vector<tts_core::RealtimeItem> out;
    tts_runtime_gemini_live::map_server_message(text, seq, out);
    check(seq == audio_items(out));
    for (const auto& item : out) check(static_cast<bool>(item));  // invalid messages are skipped, never errors
    if (!tts_runtime_gemini_live::parse_envelope(text)) check(out.empty());
  }

  auto convai = tts_runtime_elevenlabs::parse_convai_message(text);
  if (!convai) check(!convai.error().empty());
  return 0;
}
