/*
 * Runs Deepgram transcription over HTTP and WebSocket. A batch call loads the audio, builds the
 * authorization and query once, lets the retry routine repeat a single POST, and maps the parsed
 * reply to a Transcript. A live call connects the socket with its query and hands the connection
 * to the shared live session, together with a callback that turns each message into events and
 * perhaps a failure. Both queries start from the same helper, whose first pair must be the model.
 * The batch coroutine reads the runner's members after it has been suspended, so the runner must
 * stay alive until the task ends.
 */
#include "stt_runtime_deepgram/runner.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/spawn.hpp"
#include "stt_remote_core/audio_body.hpp"
#include "stt_remote_core/http_status.hpp"
#include "stt_remote_core/live_session.hpp"
#include "stt_remote_core/url.hpp"
#include "stt_remote_core/ws_connect.hpp"

namespace kelvo::stt_runtime_deepgram {

namespace rc = stt_remote_core;
using stt_core::AudioFormat;
using stt_core::SttError;
using stt_core::SttResult;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Built once on first call. The object must keep static lifetime, because open_stream stores its
// address in the session's spec.
const stt_core::Capabilities& deepgram_capabilities() {
  static const stt_core::Capabilities caps = [] {
    stt_core::Capabilities c;
    c.batch = true;
    c.streaming_push = true;
    c.realtime_microphone = true;
    c.diarization = stt_core::DiarizationSupport::SpeakerCount;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    // The query builders do not consult this list: a language outside it is still sent to the
    // service as given.
    c.languages = stt_core::LanguageSupport::subset(
        {"en", "en-US", "en-GB", "en-AU", "en-NZ", "en-IN", "es", "es-419", "fr", "fr-CA", "de", "it",
         "pt", "pt-BR", "pt-PT", "nl", "ru", "tr", "pl", "uk", "sv", "no", "da", "fi",
         "ja", "zh", "zh-CN", "zh-TW", "ko", "hi", "id", "th", "vi", "ms"});
    c.punctuation = true;
    c.profanity_filter = true;
    c.max_concurrent_streams = 100;
    c.requires_network = true;
    c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                 AudioFormat::of(AudioFormat::Kind::Flac), AudioFormat::of(AudioFormat::Kind::Ogg),
                                 AudioFormat::of(AudioFormat::Kind::Opus), AudioFormat::mulaw(8000)};
    c.min_chunk_ms = 20;
    c.partial_results = true;
    c.redaction = true;
    c.vad_endpointing = true;
    c.custom_vocabulary = true;
    c.cost_per_audio_min_usd = 0.0043f;
    return c;
  }();
  return caps;
}

// The client is built from config before config is moved into the runner; the other order would
// read moved-from settings. make_shared is also why the constructor has to be public.
SttResult<std::shared_ptr<DeepgramRunner>> DeepgramRunner::create(DeepgramConfig config) {
  auto client = rc::build_http_client(config.timeouts, config.tls_roots_pem);
  if (!client) return client.error();
  return std::make_shared<DeepgramRunner>(std::move(config), std::move(*client));
}


std::string_view format_content_type(const AudioFormat& format) { return rc::audio_content_type(format); }

// Goes by the extension alone and never looks at the content. An unlisted or missing extension
// falls through to audio/wav.
std::string file_content_type(const std::filesystem::path& path) {
  const std::string ext = rc::lower_extension(path);
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  if (ext == "opus") return "audio/opus";
  return "audio/wav";
}

namespace {
// Both queries begin with the model, then the language asked for, or the configured one, or
// a request to detect it.
Pairs model_and_language(const DeepgramConfig& config, const std::optional<std::string>& model,
                         const std::optional<std::string>& language) {
  Pairs q;
  // Must stay the first pair, since transcribe takes the model name for its Transcript from
  // query.front().
  q.emplace_back("model", model ? *model : config.model);
  if (language) {
    q.emplace_back("language", *language);
  } else if (config.language) {
    q.emplace_back("language", *config.language);
  } else {
    // Reached only when neither the request nor the configuration names a language, so "language"
    // and "detect_language" never go out together. With no language in the request and "de"
    // configured, the query carries language=de and no detection.
    q.emplace_back("detect_language", "true");
  }
  return q;
}
}  // namespace

// A switch that is off is left out rather than sent as "false", which leaves the service's own
// default in force. Smart formatting and utterances are requested on every call.
Pairs batch_query(const DeepgramConfig& config, const stt_core::TranscribeOptions& o) {
  Pairs q = model_and_language(config, o.model, o.language);
  if (config.tier) q.emplace_back("tier", *config.tier);
  if (o.diarize) q.emplace_back("diarize", "true");
  if (o.punctuation) q.emplace_back("punctuate", "true");
  if (o.profanity_filter) q.emplace_back("profanity_filter", "true");
  q.emplace_back("smart_format", "true");
  q.emplace_back("utterances", "true");
  return q;
}

// Carries fewer settings than the batch query: tier, punctuation and the profanity filter are not
// passed on. Interim results and voice activity events are always requested.
Pairs live_query(const DeepgramConfig& config, const stt_core::StreamOptions& o) {
  Pairs q = model_and_language(config, o.model, o.language);
  if (o.diarize) q.emplace_back("diarize", "true");
  q.emplace_back("smart_format", "true");
  q.emplace_back("interim_results", "true");
  q.emplace_back("utterance_end_ms", "1000");
  q.emplace_back("vad_events", "true");
  // Without a stated format, neither encoding nor sample_rate is sent.
  if (o.format) {
    const AudioFormat& f = *o.format;
    switch (f.kind) {
      // Raw samples have no header to state their rate, so it goes in the query, as it does for
      // mulaw below. PCM at 44100 gives encoding=linear16 and sample_rate=44100.
      case AudioFormat::Kind::Pcm:
        q.emplace_back("encoding", "linear16");
        q.emplace_back("sample_rate", std::to_string(f.sample_rate));
        break;
      case AudioFormat::Kind::Mp3: q.emplace_back("encoding", "mp3"); break;
      case AudioFormat::Kind::Flac: q.emplace_back("encoding", "flac"); break;
      case AudioFormat::Kind::Ogg: q.emplace_back("encoding", "ogg-opus"); break;
      case AudioFormat::Kind::Opus: q.emplace_back("encoding", "opus"); break;
      case AudioFormat::Kind::Mulaw:
        q.emplace_back("encoding", "mulaw");
        q.emplace_back("sample_rate", std::to_string(f.sample_rate));
        break;
      default:  // wav, webm, mp4, aac
        q.emplace_back("encoding", "linear16");
        q.emplace_back("sample_rate", "16000");
        break;
    }
  }
  return q;
}

namespace {

// One attempt: the same shared body every time.
Task<SttResult<ListenResponse>> attempt(rc::HttpClient client, std::string url, std::shared_ptr<const rc::SecretString> token,
                                        std::string content_type, stt_core::Bytes body) {
  // The parameters are taken by value, so this coroutine's frame owns what it needs while it waits
  // for the network.
  rc::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Authorization", std::string(token->expose()), true}, {"Content-Type", std::move(content_type)}};
  req.body = std::move(body);
  auto resp = co_await client.send(std::move(req));
  // A failed send, a body that breaks off and a reply that does not parse all become transport
  // errors; only the message prefix tells sending from reading.
  if (!resp) co_return SttError::transport("deepgram POST: " + resp.error().message);
  if (resp->is_success()) {
    auto text = co_await resp->read_all();
    if (!text) co_return SttError::transport("deepgram parse: " + text.error().message);
    auto parsed = read_listen_response(*text);
    if (!parsed) co_return SttError::transport("deepgram parse: " + parsed.error().to_string());
    co_return std::move(*parsed);
  }
  // Stays empty when the reply has no retry-after header, and otherwise lets the resulting error
  // carry the service's requested wait.
  std::optional<std::uint64_t> after;
  if (auto h = resp->header("retry-after")) after = rc::retry_after_secs(*h);
  auto failing = rc::status_failure(*resp, after);
  co_return co_await std::move(failing);
}

}  // namespace

// The cheap checks come first: a base address that cannot be joined fails before any file is read,
// and unusable audio fails before the key is resolved.
Task<SttResult<stt_core::Transcript>> DeepgramRunner::transcribe(stt_core::AudioInput input, stt_core::TranscribeOptions options) const {
  auto endpoint = rc::join_url(config_.rest_base, "listen");
  if (!endpoint) co_return endpoint.error();
  stt_core::Bytes body;
  std::string content_type;
  if (auto* file = std::get_if<stt_core::audio_inputs::File>(&input)) {
    // The file is read whole and once, ahead of the retries, so each attempt sends the same bytes
    // even if the file changes meanwhile.
    auto read = co_await rc::read_audio_file(file->path);
    if (!read) co_return read.error();
    body = std::move(*read);
    content_type = file_content_type(file->path);
  } else if (auto* enc = std::get_if<stt_core::audio_inputs::Encoded>(&input)) {
    body = enc->data;
    content_type = std::string(format_content_type(enc->format));
  } else {
    co_return SttError::unsupported_format("PCM input requires WAV-encoding via stt-audio::wav before deepgram batch");
  }
  // Resolved once and shared by all attempts. The block ends the life of the resolved key early,
  // and the plain string is zeroed only after the secret has been made from it.
  std::shared_ptr<const rc::SecretString> token;
  {
    auto key = config_.api_key.resolve();
    if (!key) co_return key.error();
    std::string value = "Token ";
    value.append(key->expose());
    token = std::make_shared<const rc::SecretString>(value);
    rc::secure_zero(value.data(), value.size());
  }
  const Pairs query = batch_query(config_, options);
  // Taken from the query so that the Transcript names the model actually sent: the request's if it
  // gave one, else the configured one.
  const std::string model = query.front().second;
  const std::string url = rc::append_query(*endpoint, query);
  // Capturing by reference works because these locals live in this coroutine's frame, which stays
  // in place until the co_await below has finished. Each call starts a new attempt with its own
  // copies of the arguments.
  auto factory = [&] { return attempt(client_, url, token, content_type, body); };
  auto reply = co_await rc::retry_with_backoff(config_.retry, factory);
  if (!reply) co_return reply.error();
  co_return transcript_from(std::move(*reply), model);
}

// Unlike the batch call, nothing is joined to the base address here, so ws_base must already
// contain the full path of the live endpoint.
Task<SttResult<stt_core::StreamingSessionPtr>> DeepgramRunner::open_stream(stt_core::StreamOptions options) const {
  const std::string url = rc::append_query(config_.ws_base, live_query(config_, options));
  std::string header;
  {
    auto key = config_.api_key.resolve();
    if (!key) co_return key.error();
    header = "Token ";
    header.append(key->expose());
  }
  // The headers take their own copy of the text. Wiping the local string before this line would
  // send zeros in place of the key.
  rc::WsHeaders headers{{"Authorization", header}};
  rc::secure_zero(header.data(), header.size());
  rc::TlsTrust trust(config_.tls_roots_pem);
  auto conn = co_await rc::remote_ws_connect(url, std::move(headers), std::move(trust));
  if (!conn) co_return conn.error();
  rc::LiveSessionSpec spec;
  spec.service = "deepgram";
  spec.capabilities = &deepgram_capabilities();
  spec.end_of_audio = R"({"type":"CloseStream"})";
  // Captures nothing, so the session can keep calling it after this coroutine has ended. Text that
  // cannot be read comes back as an error, not as an empty message.
  spec.read = [](std::string_view text) -> json::Result<rc::LiveMessage> {
    auto message = read_live_message(text);
    if (!message) return message.error();
    rc::LiveMessage out;
    // Has to come before the next line, which moves the message away.
    out.failure = failure_of(*message);
    out.events = events_from(std::move(*message));
    return out;
  };
  auto ex = runtime::detail::base_executor(co_await boost::asio::this_coro::executor);
  co_return rc::start_live_session(ex, std::move(*conn), std::move(spec));
}

}  // namespace kelvo::stt_runtime_deepgram
