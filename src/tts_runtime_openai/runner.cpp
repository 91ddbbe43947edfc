/*
 * Turns a text request into a POST to the speech endpoint and returns the audio whole or as a
 * stream. Both paths start with prepare, which refuses what the backend cannot do, fills gaps from
 * the configuration and builds the URL and headers, and then use speech_body for the JSON. The
 * whole path repeats its POST under the retry policy and labels the result; the streamed path
 * gives up its prepared data to a single attempt. Calls leave the runner's own members unchanged.
 */
#include "tts_runtime_openai/runner.hpp"

#include <exception>

#include "core/text.hpp"
#include "stt_remote_core/url.hpp"
#include "tts_core/body_stream.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_core/http_call.hpp"

namespace kelvo::tts_runtime_openai {

using stt_core::SttError;
using stt_remote_core::HttpHeader;
using stt_remote_core::HttpRequest;
using stt_remote_core::HttpResponse;
using namespace tts_core;

// Everything a call settles once, before its first attempt.
struct OpenAiTtsRunner::Prepared {
  std::string model;
  std::string input;
  std::string voice;
  // Used twice: sent in the body, then mapped to the format reported for the audio.
  std::string response_format;
  std::optional<float> speed;
  std::optional<std::string> instructions;
  std::uint32_t chars = 0;
  std::string url;
  std::vector<HttpHeader> headers;
};

SttResult<std::string> speech_body(const std::string& model, const std::string& input, const std::string& voice,
                                   const std::string& response_format, std::optional<float> speed,
                                   const std::optional<std::string>& instructions) {
  json::OrderedValue body = json::OrderedValue::object();
  body["model"] = model;
  body["input"] = input;
  body["voice"] = voice;
  body["response_format"] = response_format;
  // A plain conversion to double would write 1.1f as 1.100000023841858; widen_f32 keeps it at 1.1.
  if (speed) body["speed"] = json::widen_f32(*speed);
  if (instructions) body["instructions"] = *instructions;
  try {
    return json::dump(body);
  } catch (const std::exception& e) {
    // An exception from the writer becomes an error value here, so callers have one failure path.
    return SttError::internal(std::string("serialize: ") + e.what());
  }
}

SttResult<std::shared_ptr<OpenAiTtsRunner>> OpenAiTtsRunner::create(OpenAiTtsConfig config,
                                                                    std::optional<std::string> trusted_ca_pem) {
  // The timeouts must be read before config is moved into the runner below.
  auto client = stt_remote_core::build_http_client(config.timeouts, std::move(trusted_ca_pem));
  if (!client) return client.error();
  return std::make_shared<OpenAiTtsRunner>(std::move(config), std::move(*client));
}

const Capabilities& OpenAiTtsRunner::capabilities() const { return openai_speech_capabilities(); }

TtsBackendKind OpenAiTtsRunner::backend_kind() const { return TtsBackendKind::of(TtsBackendKind::Family::OpenAi); }

// Settles everything that can fail before a request is sent. Request kinds are tested first
// because std::get on the wrong alternative throws, then the voice, the URL and last the key, so
// an unsupported request never causes the key to be resolved.
SttResult<OpenAiTtsRunner::Prepared> OpenAiTtsRunner::prepare(const SynthesisRequest& request) const {
  if (std::holds_alternative<requests::SoundEffect>(request)) return SttError::unsupported("sound_effects");
  if (std::holds_alternative<requests::Dialogue>(request)) return SttError::unsupported("dialogue_multispeaker");
  const auto& text = std::get<requests::Text>(request);
  Prepared p;
  if (const auto* lib = std::get_if<voices::Library>(&text.voice)) {
    p.voice = lib->id;
  } else if (std::holds_alternative<voices::Described>(text.voice)) {
    return SttError::unsupported("voicegen_from_text");
  } else if (std::holds_alternative<voices::Cloned>(text.voice)) {
    return SttError::unsupported("voice_cloning");
  } else {
    return SttError::unsupported("custom_voice");
  }
  const SynthesisOptions& o = text.options;
  // Presence decides, not content: an empty model name in the options still replaces the
  // configured one.
  p.model = o.model.value_or(config_.model);
  p.input = text.text;
  p.response_format = response_format_for(o.output_format, config_.response_format);
  // A rate of 0.0 counts as given and is sent; only a missing rate falls back to the configured
  // speed, and if that is missing too, "speed" is left out.
  p.speed = o.rate ? o.rate : config_.speed;
  p.instructions = o.style;
  p.chars = static_cast<std::uint32_t>(text::char_count(text.text));

  auto url = stt_remote_core::join_url(config_.base_url, "audio/speech");
  if (!url) return url.error();
  p.url = std::move(*url);
  auto bearer = openai_speech_bearer(config_);
  if (!bearer) return bearer.error();
  p.headers.push_back(HttpHeader{"Authorization", *bearer, true});
  // Must come after the header is built, because the bearer text is unusable once zeroed.
  stt_remote_core::secure_zero(bearer->data(), bearer->size());
  p.headers.push_back(HttpHeader{"Content-Type", "application/json", false});
  if (config_.organization) p.headers.push_back(HttpHeader{"OpenAI-Organization", *config_.organization, false});
  return p;
}

namespace {

// Wraps an error in a task, so the retry lambda, which is not a coroutine itself, can return it
// where a task is expected. The error is taken by value and thus lives in the coroutine frame.
Task<SttResult<std::string>> failed_attempt(SttError error) { co_return error; }

}  // namespace

// The runner must outlive the returned task, which reads its members and calls backend_kind()
// after the await. Preparation runs once, so every attempt uses the same key and URL.
Task<SttResult<AudioOutput>> OpenAiTtsRunner::synthesize(SynthesisRequest request) const {
  auto prepared = prepare(request);
  if (!prepared) co_return prepared.error();
  const Prepared& p = *prepared;
  const stt_remote_core::HttpClient client = client_;
  // Every attempt serializes the body afresh and sends a new request.
  auto attempts = stt_remote_core::retry_with_backoff(config_.retry, [&]() -> Task<SttResult<std::string>> {
    auto body = speech_body(p.model, p.input, p.voice, p.response_format, p.speed, p.instructions);
    if (!body) return failed_attempt(body.error());
    HttpRequest http;
    http.method = "POST";
    http.url = p.url;
    // Copied rather than moved, since a later attempt needs the same headers.
    http.headers = p.headers;
    http.body = stt_core::Bytes::adopt(std::move(*body));
    return post_for_body(client, std::move(http), CallSteps{"openai POST", "openai read body", true});
  });
  // The lambda holds references to p and client, so both must stay alive in this frame until the
  // await ends.
  auto got = co_await std::move(attempts);
  if (!got) co_return got.error();

  AudioOutput out;
  out.container_bytes = stt_core::Bytes::adopt(std::move(*got));
  // Derived from the format text that was sent, not from the response: with "wav" sent, the audio
  // is labelled Wav.
  out.format = openai_speech_format(p.response_format);
  out.model_id = p.model;
  out.voice_id_used = p.voice;
  out.backend = backend_kind();
  out.characters_processed = p.chars;
  co_return out;
}

Task<SttResult<SynthesisStreamPtr>> OpenAiTtsRunner::synthesize_stream(SynthesisRequest request) const {
  auto prepared = prepare(request);
  if (!prepared) co_return prepared.error();
  // Not const, unlike in synthesize: with a single attempt the URL and headers can be moved out.
  // The response format stays in place because it is read again below.
  Prepared& p = *prepared;
  auto body = speech_body(p.model, p.input, p.voice, p.response_format, p.speed, p.instructions);
  if (!body) co_return body.error();
  HttpRequest http;
  http.method = "POST";
  http.url = std::move(p.url);
  http.headers = std::move(p.headers);
  http.body = stt_core::Bytes::adopt(std::move(*body));
  auto streaming = post_for_stream(client_, std::move(http), "openai POST", "openai stream", openai_speech_capabilities(),
                                   openai_speech_format(p.response_format));
  co_return co_await std::move(streaming);
}

Task<SttResult<RealtimeSessionPtr>> OpenAiTtsRunner::open_realtime(RealtimeOptions) const {
  co_return SttError::unsupported("realtime_bidirectional (use kelvo-agents-tts-runtime-openai-realtime instead)");
}

}  // namespace kelvo::tts_runtime_openai
