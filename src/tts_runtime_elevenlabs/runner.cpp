/*
 * Sends speech and sound-effect requests as JSON POSTs and hands back either the whole reply body
 * or a stream over it. The kind of request picks the path: a sound effect has its own endpoint,
 * while speech needs a library voice whose id becomes part of the URL. The whole-reply and
 * streaming paths for speech share the same URL, body and format helpers, and label the audio from
 * the configured output format, not from the reply. Each POST resolves the key anew and wipes the
 * local copy once the request is built. Errors travel as returned values, and the first step that
 * fails ends the call.
 */
#include "tts_runtime_elevenlabs/runner.hpp"

#include <exception>

#include "core/text.hpp"
#include "stt_remote_core/http_status.hpp"
#include "stt_remote_core/url.hpp"
#include "tts_core/body_stream.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_core/http_call.hpp"
#include "tts_runtime_elevenlabs/convai_session.hpp"

namespace kelvo::tts_runtime_elevenlabs {

namespace {

using stt_core::SttError;
using stt_remote_core::HttpClient;
using stt_remote_core::HttpHeader;
using stt_remote_core::HttpRequest;
using stt_remote_core::HttpResponse;
using namespace tts_core;

// Turns an exception from the dump into a returned error, so the coroutines that build bodies can
// pass it on like their other failures.
SttResult<std::string> serialize(const json::OrderedValue& body) {
  try {
    return json::dump(body);
  } catch (const std::exception& e) {
    return SttError::internal(std::string("serialize: ") + e.what());
  }
}

// The voice id of a library voice, or the refusal of any other voice.
SttResult<std::string> library_voice(const VoiceRef& voice) {
  if (const auto* lib = std::get_if<voices::Library>(&voice)) return lib->id;
  if (std::holds_alternative<voices::Described>(voice))
    return SttError::unsupported("voicegen_from_text (use the /v1/voices/create endpoint instead)");
  if (std::holds_alternative<voices::Cloned>(voice))
    return SttError::unsupported("voice_cloning (use the /v1/voices/add endpoint to create a clone first)");
  // Reached by whatever alternative of VoiceRef is not tested above, so a newly added kind of
  // voice would be refused under this name too.
  return SttError::unsupported("custom_voice");
}

// The text-to-speech endpoint of one voice: the base joined with "text-to-speech/", then the
// voice id as one percent-encoded segment and `suffix`, appended as they are. The URL
// library's reference resolution decodes %2F and %2E back into path syntax (and then drops
// dot segments), which would let an id add or remove segments; the id never goes through it.
SttResult<std::string> voice_url(const std::string& base, std::string_view voice_id, std::string_view suffix) {
  auto joined = stt_remote_core::join_url(base, "text-to-speech/");
  if (!joined) return joined.error();
  std::string url = std::move(*joined);
  // With the suffix "/stream", an id "a/b" ends the URL in "text-to-speech/a%2Fb/stream": the
  // slash stays inside the one segment.
  url += stt_remote_core::encode_path_segment(voice_id);
  url += suffix;
  return url;
}

std::vector<HttpHeader> headers_for(const std::string& key) {
  return {HttpHeader{"xi-api-key", key, true}, HttpHeader{"Content-Type", "application/json", false}};
}

// The headers take their own copy of the key, so a caller may wipe its string as soon as this
// returns, but not before.
stt_remote_core::HttpRequest post_request(std::string url, const std::string& key, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = headers_for(key);
  request.body = stt_core::Bytes::adopt(std::move(body));
  return request;
}

}  // namespace

SttResult<std::string> speech_body(const requests::Text& request, const std::string& model) {
  json::OrderedValue body = json::OrderedValue::object();
  body["text"] = request.text;
  body["model_id"] = model;
  const SynthesisOptions& o = request.options;
  // Only whether an option is set matters: a request with just a rate sends the two fixed
  // settings, whatever the rate is, and the value itself is not sent.
  if (o.style || o.pitch || o.rate) {
    json::OrderedValue settings = json::OrderedValue::object();
    settings["stability"] = json::widen_f32(0.5f);
    settings["similarity_boost"] = json::widen_f32(0.75f);
    if (o.style) settings["style"] = json::widen_f32(0.5f);
    body["voice_settings"] = std::move(settings);
  }
  return serialize(body);
}

SttResult<std::string> sound_body(const requests::SoundEffect& request) {
  json::OrderedValue body = json::OrderedValue::object();
  body["text"] = request.prompt;
  if (request.duration_secs) body["duration_seconds"] = json::widen_f32(*request.duration_secs);
  const auto& extra = request.options.extra;
  if (extra && extra->is_object()) {
    auto it = extra->find("prompt_influence");
    // Integers count as numbers and are read as float, so 1 is accepted; a text such as "0.3" is
    // left out without an error.
    if (it != extra->end() && it->is_number()) body["prompt_influence"] = json::widen_f32(it->get<float>());
  }
  return serialize(body);
}

SttResult<std::shared_ptr<ElevenLabsRunner>> ElevenLabsRunner::create(ElevenLabsConfig config,
                                                                      std::optional<std::string> trusted_ca_pem) {
  auto client = stt_remote_core::build_http_client(config.timeouts, trusted_ca_pem);
  if (!client) return client.error();
  // The configuration and the roots are moved only here, after the client build has read them. The
  // same roots go into trust_, so HTTP calls and realtime sessions accept the same authorities.
  return std::make_shared<ElevenLabsRunner>(std::move(config), std::move(*client),
                                            stt_remote_core::TlsTrust{std::move(trusted_ca_pem)});
}

const Capabilities& ElevenLabsRunner::capabilities() const { return elevenlabs_capabilities(); }

TtsBackendKind ElevenLabsRunner::backend_kind() const { return TtsBackendKind::of(TtsBackendKind::Family::ElevenLabs); }

Task<SttResult<AudioOutput>> ElevenLabsRunner::synthesize(SynthesisRequest request) const {
  if (std::holds_alternative<requests::Dialogue>(request)) co_return SttError::unsupported("dialogue_multispeaker");
  if (auto* sfx = std::get_if<requests::SoundEffect>(&request)) {
    auto making = sound_effect(std::move(*sfx));
    co_return co_await std::move(making);
  }
  // Dialogue and SoundEffect have returned above. std::get throws on any alternative but Text, so
  // a new kind of request needs its own branch before this line.
  auto& text = std::get<requests::Text>(request);
  auto voice = library_voice(text.voice);
  if (!voice) co_return voice.error();
  auto speaking = speak(std::move(text), std::move(*voice));
  co_return co_await std::move(speaking);
}

// The request and voice id are by-value parameters and live in the coroutine frame across
// suspensions. The runner is reached through a plain this pointer, so it must outlive the task.
Task<SttResult<AudioOutput>> ElevenLabsRunner::speak(requests::Text request, std::string voice_id) const {
  const std::string model = request.options.model.value_or(config_.model);
  const auto chars = static_cast<std::uint32_t>(text::char_count(request.text));
  auto url = voice_url(config_.rest_base, voice_id, "");
  if (!url) co_return url.error();
  auto key = resolve_elevenlabs_key(config_);
  if (!key) co_return key.error();
  auto body = speech_body(request, model);
  if (!body) co_return body.error();

  // Built once and kept const, so an attempt cannot move the body or headers out of it and a retry
  // sends the same request as the first try.
  const HttpRequest request_template =
      post_request(stt_remote_core::append_query(*url, {{"output_format", config_.output_format}}), *key, std::move(*body));
  stt_remote_core::secure_zero(key->data(), key->size());
  const HttpClient client = client_;
  // The lambda refers to client and request_template in this frame, so both must stay alive until
  // the await below has finished.
  auto attempts = stt_remote_core::retry_with_backoff(config_.retry, [&]() {
    return post_for_body(client, request_template, CallSteps{"11labs POST", "11labs body", true});
  });
  auto got = co_await std::move(attempts);
  if (!got) co_return got.error();

  AudioOutput out;
  out.container_bytes = stt_core::Bytes::adopt(std::move(*got));
  out.format = parse_output_format(config_.output_format);
  out.model_id = model;
  out.voice_id_used = std::move(voice_id);
  out.backend = backend_kind();
  out.characters_processed = chars;
  co_return out;
}

Task<SttResult<AudioOutput>> ElevenLabsRunner::sound_effect(requests::SoundEffect request) const {
  const auto chars = static_cast<std::uint32_t>(text::char_count(request.prompt));
  auto url = stt_remote_core::join_url(config_.rest_base, "sound-generation");
  if (!url) co_return url.error();
  auto key = resolve_elevenlabs_key(config_);
  if (!key) co_return key.error();
  auto body = sound_body(request);
  if (!body) co_return body.error();
  HttpRequest http = post_request(std::move(*url), *key, std::move(*body));
  stt_remote_core::secure_zero(key->data(), key->size());
  // With a single attempt the request can be moved into the call; adding a retry here would need a
  // kept copy, as in speak.
  auto posting = post_for_body(client_, std::move(http), CallSteps{"11labs sfx", "11labs sfx body", false});
  auto got = co_await std::move(posting);
  if (!got) co_return got.error();

  AudioOutput out;
  out.container_bytes = stt_core::Bytes::adopt(std::move(*got));
  // The URL of this endpoint carries no output_format, so the configured format does not apply and
  // the label is fixed.
  out.format = AudioFormat::of(AudioFormat::Kind::Mp3);
  out.model_id = "eleven_sound_effects";
  out.backend = backend_kind();
  // This is the length asked for, not one measured from the audio: a request for 5 seconds reports
  // 5, and one without a duration reports 0.
  out.duration_secs = request.duration_secs.value_or(0.0f);
  out.characters_processed = chars;
  co_return out;
}

Task<SttResult<SynthesisStreamPtr>> ElevenLabsRunner::synthesize_stream(SynthesisRequest request) const {
  if (std::holds_alternative<requests::SoundEffect>(request)) co_return SttError::unsupported("sfx streaming");
  if (std::holds_alternative<requests::Dialogue>(request)) co_return SttError::unsupported("dialogue_multispeaker");
  auto& text = std::get<requests::Text>(request);
  auto voice = library_voice(text.voice);
  if (!voice) co_return voice.error();
  const std::string model = text.options.model.value_or(config_.model);
  // From here to the request the steps match those of speak, except for the path ending in
  // "/stream". A change to how speech is requested has to be made in both places.
  auto url = voice_url(config_.rest_base, *voice, "/stream");
  if (!url) co_return url.error();
  auto key = resolve_elevenlabs_key(config_);
  if (!key) co_return key.error();
  auto body = speech_body(text, model);
  if (!body) co_return body.error();

  HttpRequest http =
      post_request(stt_remote_core::append_query(*url, {{"output_format", config_.output_format}}), *key, std::move(*body));
  stt_remote_core::secure_zero(key->data(), key->size());
  auto streaming = post_for_stream(client_, std::move(http), "11labs stream POST", "elevenlabs stream",
                                   elevenlabs_capabilities(), parse_output_format(config_.output_format));
  co_return co_await std::move(streaming);
}

Task<SttResult<RealtimeSessionPtr>> ElevenLabsRunner::open_realtime(RealtimeOptions options) const {
  // The configuration and trust are passed by value, so the opening task works on its own copies
  // while the runner keeps its fields for later sessions.
  auto opening = open_convai_session(config_, std::move(options), trust_);
  co_return co_await std::move(opening);
}

}  // namespace kelvo::tts_runtime_elevenlabs
