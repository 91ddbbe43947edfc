/*
 * Supplies the default settings, the authorization value and the two format conversions used for
 * each speech request. response_format_for picks the text to send, and openai_speech_format later
 * turns that same text into the label put on the audio, so the two must be changed together.
 */
#include "tts_runtime_openai/config.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

namespace kelvo::tts_runtime_openai {

namespace {
constexpr std::string_view kBaseUrl = "https://api.openai.com/v1/";
}  // namespace

OpenAiTtsConfig OpenAiTtsConfig::defaults() {
  OpenAiTtsConfig c;
  auto parsed = boost::urls::parse_absolute_uri(kBaseUrl);
  // A constant of this file: failing here is a defect of the constant.
  if (!parsed) throw std::logic_error("built-in service URL does not parse");
  // Parsing only checks the constant; the text is copied unchanged into a string the configuration
  // owns.
  c.base_url = std::string(parsed->buffer());
  return c;
}

stt_core::SttResult<std::string> openai_speech_bearer(const OpenAiTtsConfig& config) {
  auto secret = config.api_key.resolve();
  if (!secret) return secret.error();
  std::string value = "Bearer ";
  // The key must be appended before wipe() clears its source. The returned text still contains it,
  // so the caller has to zero that.
  value += secret->expose();
  secret->wipe();
  return value;
}

std::string response_format_for(const std::optional<stt_core::AudioFormat>& requested, const std::string& configured) {
  using K = stt_core::AudioFormat::Kind;
  // Only the kind counts: a Pcm request at 8000 Hz sends "pcm", which is then labelled 24000 Hz
  // mono.
  if (!requested) return configured;
  switch (requested->kind) {
    case K::Pcm: return "pcm";
    case K::Wav: return "wav";
    case K::Flac: return "flac";
    case K::Opus: return "opus";
    case K::Aac: return "aac";
    default: return "mp3";
  }
}

stt_core::AudioFormat openai_speech_format(std::string_view f) {
  using stt_core::AudioFormat;
  if (f == "pcm") return AudioFormat::pcm(24000, 1, stt_core::SampleFormat::I16);
  if (f == "wav") return AudioFormat::of(AudioFormat::Kind::Wav);
  if (f == "aac") return AudioFormat::of(AudioFormat::Kind::Aac);
  if (f == "opus") return AudioFormat::of(AudioFormat::Kind::Opus);
  if (f == "flac") return AudioFormat::of(AudioFormat::Kind::Flac);
  return AudioFormat::of(AudioFormat::Kind::Mp3);
}

}  // namespace kelvo::tts_runtime_openai
