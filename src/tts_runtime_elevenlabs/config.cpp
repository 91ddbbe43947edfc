/*
 * Supplies the backend's default settings and reads its API key. The service URLs are constants
 * that are parsed once per call to defaults(), so a malformed one throws there and not at the
 * first request.
 */
#include "tts_runtime_elevenlabs/config.hpp"

#include <cstdlib>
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
  // The variable is read on each call, so a later change affects only configurations made
  // afterwards.
  if (const char* agent = std::getenv(std::string(kAgentIdVariable).c_str())) {
    if (text::is_valid_utf8(agent)) c.agent_id = std::string(agent);
  }
  return c;
}

stt_core::SttResult<std::string> resolve_elevenlabs_key(const ElevenLabsConfig& config) {
  auto secret = config.api_key.resolve();
  if (!secret) return secret.error();
  // The copy has to be made before the wipe clears the source. It is an ordinary string, so the
  // caller must zero it after use, as open_convai_session does.
  std::string key(secret->expose());
  secret->wipe();
  return key;
}

}  // namespace kelvo::tts_runtime_elevenlabs
