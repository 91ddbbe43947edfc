#include "tts_runtime_elevenlabs/config.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace kelvo::tts_runtime_elevenlabs {

namespace {

constexpr std::string_view kRestBase = "https://api.elevenlabs.io/v1/";
constexpr std::string_view kWsBase = "wss://api.elevenlabs.io/v1/text-to-speech/";
constexpr std::string_view kConvaiBase = "wss://api.elevenlabs.io/v1/convai/conversation";

std::string checked_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  // A constant of this file: failing here is a defect of the constant.
  if (!parsed) throw std::logic_error("built-in service URL does not parse");
  return std::string(parsed->buffer());
}

}  // namespace

ElevenLabsConfig ElevenLabsConfig::defaults() {
  ElevenLabsConfig c;
  c.rest_base = checked_url(kRestBase);
  c.ws_base = checked_url(kWsBase);
  c.convai_base = checked_url(kConvaiBase);
  if (const char* agent = std::getenv(std::string(kAgentIdVariable).c_str())) {
    if (text::is_valid_utf8(agent)) c.agent_id = std::string(agent);
  }
  return c;
}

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

stt_core::SttResult<std::string> resolve_elevenlabs_key(const ElevenLabsConfig& config) {
  auto secret = config.api_key.resolve();
  if (!secret) return secret.error();
  std::string key(secret->expose());
  secret->wipe();
  return key;
}

}  // namespace kelvo::tts_runtime_elevenlabs
