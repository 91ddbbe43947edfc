#include "tts_runtime_gemini_live/config.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

namespace kelvo::tts_runtime_gemini_live {

namespace {
constexpr std::string_view kWsBase =
    "wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
}  // namespace

GeminiLiveConfig GeminiLiveConfig::defaults() {
  GeminiLiveConfig c;
  auto parsed = boost::urls::parse_absolute_uri(kWsBase);
  // A constant of this file: failing here is a defect of the constant.
  if (!parsed) throw std::logic_error("built-in service URL does not parse");
  c.ws_base = std::string(parsed->buffer());
  return c;
}

}  // namespace kelvo::tts_runtime_gemini_live
