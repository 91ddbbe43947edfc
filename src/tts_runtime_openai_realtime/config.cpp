#include "tts_runtime_openai_realtime/config.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

namespace kelvo::tts_runtime_openai_realtime {

namespace {
constexpr std::string_view kEndpoint = "wss://api.openai.com/v1/realtime";
}  // namespace

OpenAiRealtimeConfig OpenAiRealtimeConfig::defaults() {
  OpenAiRealtimeConfig c;
  auto parsed = boost::urls::parse_absolute_uri(kEndpoint);
  // A constant of this file: failing here is a defect of the constant.
  if (!parsed) throw std::logic_error("built-in service URL does not parse");
  c.endpoint = std::string(parsed->buffer());
  return c;
}

}  // namespace kelvo::tts_runtime_openai_realtime
