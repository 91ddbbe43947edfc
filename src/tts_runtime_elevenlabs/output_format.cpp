/*
 * Maps an output-format text to the audio format a reply is labelled with; a text that fits no
 * rule still gives a format, so callers have no error to handle.
 */
#include "tts_runtime_elevenlabs/output_format.hpp"

#include <cstdint>
#include <limits>

namespace kelvo::tts_runtime_elevenlabs {

stt_core::AudioFormat parse_output_format(std::string_view text) {
  using stt_core::AudioFormat;
  const AudioFormat mp3 = AudioFormat::of(AudioFormat::Kind::Mp3);
  if (text.size() <= 3 || text.starts_with("mp3")) return mp3;
  if (text.starts_with("ulaw")) return AudioFormat::mulaw(8000);
  if (text.starts_with("pcm_")) {
    std::string_view digits = text.substr(4);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t rate = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const auto d = static_cast<std::uint32_t>(c - '0');
      // Tested before multiplying, so rate cannot wrap: at 429496729 a digit 5 still fits, while 6
      // is refused because (4294967295 - 6) / 10 is 429496728.
      if (rate > (std::numeric_limits<std::uint32_t>::max() - d) / 10) {
        ok = false;
        break;
      }
      rate = rate * 10 + d;
    }
    return AudioFormat::pcm(ok ? rate : 24000, 1, stt_core::SampleFormat::I16);
  }
  return mp3;
}

}  // namespace kelvo::tts_runtime_elevenlabs
