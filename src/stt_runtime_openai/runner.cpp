/*
 * Sends one recording to the OpenAI transcription endpoint as a multipart POST and turns the
 * answer into a transcript. transcribe() passes the stored config and client to transcribe_batch,
 * together with openai_transcribe_attempt as the function that makes a single attempt. An attempt
 * loads the audio, picks the response format from the model name, adds the optional fields, sends
 * the request and maps the outcome to an SttResult. It keeps nothing between calls: what it needs
 * arrives in its AttemptRequest.
 */
#include "stt_runtime_openai/runner.hpp"

#include "stt_remote_core/audio_body.hpp"
#include "stt_remote_core/http_status.hpp"
#include "stt_remote_core/upload_name.hpp"

namespace kelvo::stt_runtime_openai {

namespace rc = stt_remote_core;
using stt_core::AudioFormat;
using stt_core::SttError;
using stt_core::SttResult;

const stt_core::Capabilities& openai_capabilities() {
  // Built once by the lambda on the first call, even when threads race for it, so the returned
  // reference stays valid and the values never change.
  static const stt_core::Capabilities caps = [] {
    stt_core::Capabilities c;
    c.batch = true;
    c.diarization = stt_core::DiarizationSupport::None;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = stt_core::LanguageSupport::every();
    c.punctuation = true;
    c.max_audio_secs = 1500;
    c.requires_network = true;
    c.supported_audio_formats = {AudioFormat::of(AudioFormat::Kind::Wav), AudioFormat::of(AudioFormat::Kind::Mp3),
                                 AudioFormat::of(AudioFormat::Kind::Flac), AudioFormat::of(AudioFormat::Kind::Ogg),
                                 AudioFormat::of(AudioFormat::Kind::Webm), AudioFormat::of(AudioFormat::Kind::Mp4)};
    c.cost_per_audio_min_usd = 0.006f;
    return c;
  }();
  return caps;
}

SttResult<std::shared_ptr<OpenAiSttRunner>> OpenAiSttRunner::create(OpenAiSttConfig config) {
  // The client is built while config is still whole, since the return below moves config into the
  // runner.
  auto client = rc::build_http_client(config.timeouts, config.tls_roots_pem);
  if (!client) return client.error();
  return std::make_shared<OpenAiSttRunner>(std::move(config), std::move(*client));
}

Task<SttResult<stt_core::Transcript>> OpenAiSttRunner::transcribe(stt_core::AudioInput input, stt_core::TranscribeOptions options) const {
  co_return co_await transcribe_batch(config_, client_, std::move(input), std::move(options), &openai_transcribe_attempt);
}

Task<SttResult<stt_core::StreamingSessionPtr>> OpenAiSttRunner::open_stream(stt_core::StreamOptions) const {
  co_return SttError::unsupported("streaming_push");
}

AudioFormat format_of_path(const std::filesystem::path& path) {
  using K = AudioFormat::Kind;
  // The extension is compared without its dot: "Talk.M4A" becomes "m4a" and gives Mp4. The file's
  // content is never looked at.
  const std::string ext = rc::lower_extension(path);
  if (ext == "mp3") return AudioFormat::of(K::Mp3);
  if (ext == "flac") return AudioFormat::of(K::Flac);
  if (ext == "ogg" || ext == "oga") return AudioFormat::of(K::Ogg);
  if (ext == "opus") return AudioFormat::of(K::Opus);
  if (ext == "webm") return AudioFormat::of(K::Webm);
  if (ext == "mp4" || ext == "m4a") return AudioFormat::of(K::Mp4);
  if (ext == "aac") return AudioFormat::of(K::Aac);
  return AudioFormat::of(K::Wav);
}


namespace {
// "-YYYY-MM-DD": the suffix of a dated snapshot of a model.
bool is_date_suffix(std::string_view s) {
  // In "-2025-03-20" the dashes stand at 0, 5 and 8 of 11 characters. The size test comes first so
  // that the fixed indexes here and in the loop stay in range. Only the shape counts, not whether
  // month and day exist.
  if (s.size() != 11 || s[0] != '-' || s[5] != '-' || s[8] != '-') return false;
  for (std::size_t i : {1, 2, 3, 4, 6, 7, 9, 10}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
}  // namespace

bool answers_only_json(std::string_view model) {
  for (std::string_view family : {std::string_view("gpt-4o-transcribe"), std::string_view("gpt-4o-mini-transcribe")}) {
    if (model == family) return true;
    // A bare prefix match is not enough. "gpt-4o-transcribe-2025-03-20" leaves "-2025-03-20" after
    // the family name and matches, while a name leaving "-diarize" does not, being 8 characters
    // instead of 11.
    if (model.size() > family.size() && model.substr(0, family.size()) == family && is_date_suffix(model.substr(family.size()))) {
      return true;
    }
  }
  return false;
}

Task<SttResult<AttemptReply>> openai_transcribe_attempt(AttemptRequest req) {
  stt_core::Bytes data;
  AudioFormat format;
  std::optional<std::filesystem::path> path;
  if (auto* file = std::get_if<stt_core::audio_inputs::File>(&req.input)) {
    auto read = co_await rc::read_audio_file(file->path);
    if (!read) co_return read.error();
    data = std::move(*read);
    format = format_of_path(file->path);
    path = file->path;
  } else if (auto* enc = std::get_if<stt_core::audio_inputs::Encoded>(&req.input)) {
    // Encoded input has no file name, so path stays empty and upload_file_name below has only the
    // format to go by.
    data = enc->data;
    format = enc->format;
  } else {
    // Any other kind of input is refused here, before a request is built.
    co_return SttError::unsupported_format("OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first");
  }

  const stt_core::TranscribeOptions& o = req.options;
  // The call's own model wins over the default. The chosen name also decides the response format
  // and goes back with the reply, so all three agree.
  const std::string model = o.model ? *o.model : req.default_model;
  std::vector<rc::MultipartPart> parts;
  parts.push_back(rc::MultipartPart::file("file", std::move(data), rc::upload_file_name(path, format),
                                          std::string(rc::audio_content_type(format))));
  parts.push_back(rc::MultipartPart::text("model", model));
  // These models answer only in the plain form, which has no timings to ask for.
  const bool verbose = !answers_only_json(model);
  parts.push_back(rc::MultipartPart::text("response_format", verbose ? "verbose_json" : "json"));
  // The call's language wins over the default; with neither set, the field is left out.
  if (auto language = o.language ? o.language : req.default_language) parts.push_back(rc::MultipartPart::text("language", *language));
  if (o.initial_prompt) parts.push_back(rc::MultipartPart::text("prompt", *o.initial_prompt));
  // Starts from verbose, and extra can only switch it off. {"word_timestamps": false} does so;
  // true, a non-boolean value or a missing key changes nothing. For a model limited to "json" it
  // is false already and extra cannot turn it on.
  bool words = verbose;
  if (o.extra && o.extra->is_object()) {
    auto it = o.extra->find("word_timestamps");
    if (it != o.extra->end() && it->is_boolean() && !it->get<bool>()) words = false;
  }
  if (words) parts.push_back(rc::MultipartPart::text("timestamp_granularities[]", "word"));
  // Has to run before parts is moved into the request body below.
  if (auto problem = rc::multipart_problem(parts)) co_return SttError::transport("multipart mime: " + *problem);

  rc::HttpRequest http;
  http.method = "POST";
  http.url = req.endpoint;
  // The request must come with its authorization set, since it is dereferenced here without a
  // test.
  http.headers.push_back({"Authorization", std::string(req.authorization->expose()), true});
  if (req.organization) http.headers.push_back({"OpenAI-Organization", *req.organization});
  http.body = std::move(parts);
  auto resp = co_await req.client.send(std::move(http));
  if (!resp) co_return SttError::transport("openai POST: " + resp.error().message);
  if (resp->is_success()) {
    auto text = co_await resp->read_all();
    if (!text) co_return SttError::transport("openai parse: " + text.error().message);
    // Both response formats, "verbose_json" and "json", are read by this one function.
    auto reply = read_verbose(*text);
    if (!reply) co_return SttError::transport("openai parse: " + reply.error().to_string());
    co_return AttemptReply{std::move(*reply), model};
  }
  // For an unsuccessful status the error carries the wait from "retry-after", left empty when the
  // header is absent, and a message drawn from the body.
  std::optional<std::uint64_t> after;
  if (auto h = resp->header("retry-after")) after = rc::retry_after_secs(*h);
  auto texting = rc::error_text(*resp);
  std::string text = co_await std::move(texting);
  co_return rc::status_error(resp->status(), after, api_error_message(text));
}

}  // namespace kelvo::stt_runtime_openai
