/*
 * Runs batch jobs and opens live sessions against the service. A batch job uploads the audio,
 * creates a transcript from the returned address, then polls by id until the status is final; each
 * step feeds the next, so their order is fixed. A live session builds its address from the
 * options, connects with the key in a header, and hands the socket to the shared session code with
 * callbacks that parse and map messages. Small helpers build requests and give each step its own
 * error prefix. Failures come back as SttResult values along the way.
 */
#include "stt_runtime_assemblyai/runner.hpp"

#include <tuple>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "stt_remote_core/audio_body.hpp"
#include "stt_remote_core/http_status.hpp"
#include "stt_remote_core/live_session.hpp"
#include "stt_remote_core/url.hpp"
#include "stt_remote_core/ws_connect.hpp"

namespace kelvo::stt_runtime_assemblyai {

namespace rc = stt_remote_core;
using stt_core::AudioFormat;
using stt_core::SttError;
using stt_core::SttResult;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Built once on first use and kept for the life of the program, which lets open_stream hand out
// its address without an owner.
const stt_core::Capabilities& assemblyai_capabilities() {
  static const stt_core::Capabilities caps = [] {
    stt_core::Capabilities c;
    c.batch = true;
    c.streaming_push = true;
    c.realtime_microphone = true;
    c.diarization = stt_core::DiarizationSupport::NamedSpeakers;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    // The regional English codes here are the ones service_language_code translates; one added
    // here with a different spelling at the service needs a case there too.
    c.languages = stt_core::LanguageSupport::subset({"en", "en-US", "en-AU", "en-GB", "es", "fr", "de", "it", "pt",
                                                     "nl", "ja", "zh", "ko", "hi", "uk", "ru", "tr", "fi", "pl",
                                                     "no", "sv", "da", "id", "ms", "vi", "th"});
    c.punctuation = true;
    c.profanity_filter = true;
    c.max_concurrent_streams = 32;
    c.requires_network = true;
    c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                 AudioFormat::of(AudioFormat::Kind::Flac), AudioFormat::of(AudioFormat::Kind::Mp4),
                                 AudioFormat::of(AudioFormat::Kind::Webm), AudioFormat::of(AudioFormat::Kind::Ogg)};
    c.min_chunk_ms = 50;
    c.partial_results = true;
    c.redaction = true;
    c.vad_endpointing = true;
    c.custom_vocabulary = true;
    c.cost_per_audio_min_usd = 0.0062f;
    return c;
  }();
  return caps;
}

SttResult<std::shared_ptr<AssemblyAiRunner>> AssemblyAiRunner::create(AssemblyAiConfig config) {
  // The client is built while config is still whole; the move into the runner comes after.
  auto client = rc::build_http_client(config.timeouts, config.tls_roots_pem);
  if (!client) return client.error();
  return std::make_shared<AssemblyAiRunner>(std::move(config), std::move(*client));
}

// The match is exact and case-sensitive: "en-GB" becomes "en_uk", while "en-gb" passes through
// unchanged.
std::string service_language_code(const std::string& language) {
  if (language == "en-US") return "en_us";
  if (language == "en-AU") return "en_au";
  if (language == "en-GB") return "en_uk";
  return language;
}

// Merges one call's options over the runner's configuration. The call's model and language win
// where set; with no language in either, language_code stays absent and is written as null.
TranscriptRequest create_request(const AssemblyAiConfig& config, const stt_core::TranscribeOptions& o, std::string upload_url) {
  TranscriptRequest r;
  r.audio_url = std::move(upload_url);
  r.speech_model = o.model ? *o.model : config.model;
  if (const auto& language = o.language ? o.language : config.language) r.language_code = service_language_code(*language);
  // Either side can switch labels on, so a call with diarize false still gets them when the
  // configuration asks for them.
  r.speaker_labels = o.diarize || config.speaker_labels;
  r.punctuate = o.punctuation;
  r.format_text = true;
  return r;
}

Pairs live_query(const AssemblyAiConfig& config, const stt_core::StreamOptions& o) {
  std::uint32_t rate = 16000;
  // The caller's rate counts only for a Pcm format: Pcm at 48000 sends sample_rate=48000, while no
  // format or another kind sends 16000. The encoding is pcm_s16le in each case.
  if (o.format && o.format->kind == AudioFormat::Kind::Pcm) rate = o.format->sample_rate;
  Pairs q{{"sample_rate", std::to_string(rate)}, {"encoding", "pcm_s16le"}, {"format_turns", "true"}};
  if (const auto& language = o.language ? o.language : config.language) {
    q.emplace_back("language_code", service_language_code(*language));
  }
  return q;
}

std::chrono::milliseconds next_poll_wait(std::chrono::milliseconds wait) {
  // Doubling 2000 gives 4000; doubling 4000 gives 8000, which is cut to 5000 and stays there.
  return std::min(wait * 2, std::chrono::milliseconds(5000));
}

namespace {

// The message prefixes of one REST step, telling a failed send from a reply that could not be read
// or parsed.
struct Step {
  const char* send;   // "assembly upload"
  const char* parse;  // "assembly upload parse"
};
constexpr Step kUpload{"assembly upload: ", "assembly upload parse: "};
constexpr Step kCreate{"assembly create: ", "assembly create parse: "};
constexpr Step kPoll{"assembly poll: ", "assembly poll parse: "};

// One request; the reply body when the status is 2xx, else the mapped error (429 always waits
// 1000 ms: no reply header is consulted).
Task<SttResult<std::string>> request(rc::HttpClient client, rc::HttpRequest req, Step step) {
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return SttError::transport(step.send + resp.error().message);
  if (resp->is_success()) {
    auto text = co_await resp->read_all();
    // A body that breaks off after a success status carries the parse prefix, since the request
    // itself got through.
    if (!text) co_return SttError::transport(step.parse + text.error().message);
    co_return std::move(*text);
  }
  auto failing = rc::status_failure(*resp, std::nullopt);
  co_return co_await std::move(failing);
}

// Passes an earlier failure on untouched, so request's error keeps its kind and code; only a body
// that arrived reaches the reader. T is named by the caller because it cannot be deduced from the
// arguments.
template <class T, class Reader>
SttResult<T> parse_with(SttResult<std::string> body, Step step, Reader read) {
  if (!body) return body.error();
  auto parsed = read(*body);
  if (!parsed) return SttError::transport(step.parse + parsed.error().to_string());
  return std::move(*parsed);
}

// The key is the entire header value, with no scheme word such as "Bearer" before it.
rc::HttpRequest authorized(std::string method, std::string url, const std::string& key) {
  rc::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {{"authorization", key, true}};
  return r;
}

// One try of the upload. The parameters are taken by value because a coroutine keeps them in its
// own frame, so they stay valid across its suspensions. An unreadable reply counts as a failed
// attempt, just like a failed send.
Task<SttResult<UploadResponse>> upload_attempt(rc::HttpClient client, std::string url, std::shared_ptr<const rc::SecretString> key,
                                               stt_core::Bytes body) {
  rc::HttpRequest req = authorized("POST", std::move(url), std::string(key->expose()));
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::move(body);
  auto text = co_await request(std::move(client), std::move(req), kUpload);
  co_return parse_with<UploadResponse>(std::move(text), kUpload, read_upload);
}

// Holds the key in shared ownership, so each upload attempt can keep it without resolving it
// again.
SttResult<std::shared_ptr<const rc::SecretString>> resolve_key(const rc::ApiKeySource& source) {
  auto key = source.resolve();
  if (!key) return key.error();
  return std::make_shared<const rc::SecretString>(key->expose());
}

}  // namespace

Task<SttResult<stt_core::Transcript>> AssemblyAiRunner::transcribe(stt_core::AudioInput input, stt_core::TranscribeOptions options) const {
  stt_core::Bytes body;
  if (auto* file = std::get_if<stt_core::audio_inputs::File>(&input)) {
    auto read = co_await rc::read_audio_file(file->path);
    if (!read) co_return read.error();
    body = std::move(*read);
  } else if (auto* enc = std::get_if<stt_core::audio_inputs::Encoded>(&input)) {
    body = enc->data;
  } else {
    // PCM is refused before a key is resolved or a request sent.
    co_return SttError::unsupported_format("PCM input requires WAV-encoding via stt-audio::wav before assembly batch");
  }

  auto upload_key = resolve_key(config_.api_key);
  if (!upload_key) co_return upload_key.error();
  auto upload_url = rc::join_url(config_.rest_base, "upload");
  if (!upload_url) co_return upload_url.error();
  // Called for each attempt, so it copies the body and does not move it: a second attempt needs
  // the same bytes. The captured references are locals of this coroutine, alive until the awaited
  // retry returns.
  auto factory = [&] { return upload_attempt(client_, *upload_url, *upload_key, body); };
  auto uploaded = co_await rc::retry_with_backoff(config_.retry, factory);
  if (!uploaded) co_return uploaded.error();

  // This second key serves the create request and all polls, so a key changed during a long upload
  // is picked up here, but one changed while polling is not.
  auto key = resolve_key(config_.api_key);
  if (!key) co_return key.error();
  auto create_url = rc::join_url(config_.rest_base, "transcript");
  if (!create_url) co_return create_url.error();
  rc::HttpRequest create = authorized("POST", *create_url, std::string((*key)->expose()));
  create.headers.push_back({"Content-Type", "application/json"});
  create.body = stt_core::Bytes::adopt(write_request(create_request(config_, options, std::move(uploaded->upload_url))));
  auto created_body = co_await request(client_, std::move(create), kCreate);
  auto stub = parse_with<TranscriptStub>(std::move(created_body), kCreate, read_stub);
  // The stub's status is not consulted: even a job already completed is fetched by the first poll,
  // because the stub has no text.
  if (!stub) co_return stub.error();

  // The service's id goes in as one path segment: an id holding '/', '?' or ".." cannot
  // reach another path.
  auto transcripts = rc::join_url(config_.rest_base, "transcript");
  if (!transcripts) co_return transcripts.error();
  const std::string poll_url = rc::append_path_segment(*transcripts, stub->id);
  std::chrono::milliseconds wait(250);
  // The first poll goes out at once; a wait comes only after a pending status. A failed poll ends
  // the call, though the job may still be running at the service.
  for (;;) {
    rc::HttpRequest poll = authorized("GET", poll_url, std::string((*key)->expose()));
    auto polled_body = co_await request(client_, std::move(poll), kPoll);
    auto result = parse_with<TranscriptResult>(std::move(polled_body), kPoll, read_result);
    if (!result) co_return result.error();
    // A reference into result, valid for this pass only; it must not be read after result is moved
    // into transcript_from.
    const std::string& status = result->status;
    if (status == "queued" || status == "processing") {
      co_await runtime::sleep(wait);
      wait = next_poll_wait(wait);
      continue;
    }
    if (status == "completed") co_return transcript_from(std::move(*result));
    // The service reports a failed job as text without a numeric code, hence the 0.
    if (status == "error") co_return SttError::backend(0, result->error.value_or("assembly transcript failed"));
    // An unrecognized status ends the call; treating it as pending could poll forever.
    co_return SttError::internal(fmt::format("assembly: unknown transcript status {}", status));
  }
}

Task<SttResult<stt_core::StreamingSessionPtr>> AssemblyAiRunner::open_stream(stt_core::StreamOptions options) const {
  const std::string url = rc::append_query(config_.ws_base, live_query(config_, options));
  rc::WsHeaders headers;
  {
    // The inner block ends the resolved key's lifetime before the connection is awaited; the
    // header keeps its own copy.
    auto key = config_.api_key.resolve();
    if (!key) co_return key.error();
    headers.emplace_back("Authorization", std::string(key->expose()));
  }
  rc::TlsTrust trust(config_.tls_roots_pem);
  auto conn = co_await rc::remote_ws_connect(url, std::move(headers), std::move(trust));
  if (!conn) co_return conn.error();
  rc::LiveSessionSpec spec;
  spec.service = "assemblyai";
  spec.capabilities = &assemblyai_capabilities();
  spec.end_of_audio = R"({"type":"Terminate"})";
  // Runs for a message's text: parse, look for a failure, then map to events. A parse failure is
  // returned as the error.
  spec.read = [](std::string_view text) -> json::Result<rc::LiveMessage> {
    auto message = read_streaming_message(text);
    if (!message) return message.error();
    rc::LiveMessage out;
    out.failure = failure_of(*message);
    // Must come after failure_of, because the message is moved away here. The tie spreads the
    // returned pair over the two fields.
    std::tie(out.events, out.end_of_stream) = events_from(std::move(*message));
    return out;
  };
  spec.close_failure = &close_failure;
  auto ex = runtime::detail::base_executor(co_await boost::asio::this_coro::executor);
  co_return rc::start_live_session(ex, std::move(*conn), std::move(spec));
}

}  // namespace kelvo::stt_runtime_assemblyai
