/*
 * Drives the OpenAI batch transcription runner against an in-process HTTP server and checks both
 * ends of the exchange. A test queues a reply or installs a handler, builds a runner from
 * config_for, runs one transcription to its end, and then reads back the recorded request and the
 * transcript or error. A reply has to be queued before the call, because the call blocks until the
 * exchange is over. The request tests pin the multipart form, the file labels and the refusals
 * made before anything is sent. The reply tests pin error mapping, retries and TLS roots, and the
 * last test reads the fixed properties without a server.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/multipart.hpp"
#include "speech_support/temp_dir.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_runtime_openai/runner.hpp"

namespace kelvo::stt_runtime_openai {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;
using kelvo::testing::FakeHttpServer;
using kelvo::testing::FormPart;
using kelvo::testing::HttpExchange;
using kelvo::testing::Reply;
using kelvo::testing::run;
using stt_core::AudioFormat;
using stt_core::Bytes;
using stt_core::SttError;
using stt_core::SttErrorKind;
using namespace std::chrono_literals;

// Words and segments arrive as two separate lists, and only their times link them. The word
// "there" starts at 2.5, inside the segment from 2 to 4, so it has to end up in the second
// segment. Only the first segment has an avg_logprob, which is read back as its confidence.
constexpr std::string_view kReply = R"({"text":"hello there","language":"english","duration":2.5,
  "words":[{"word":"hello","start":0.0,"end":0.5},{"word":"there","start":2.5,"end":3.0}],
  "segments":[{"text":"hello","start":0,"end":2,"avg_logprob":-0.25},{"text":"there","start":2,"end":4}]})";

// Baseline for nearly all the tests. The third retry value is the number of attempts, so 1 here
// means that a 429 or 500 comes straight back as an error instead of asking the server for a
// second reply that was never queued.
OpenAiSttConfig config_for(const std::string& base) {
  OpenAiSttConfig c;
  c.api_key = stt_remote_core::ApiKeySource::literal("sk-test");
  c.base_url = base;
  c.retry = stt_remote_core::RetryPolicy{0, 0, 1, 2.0f};
  return c;
}

// Unwraps the result of create without a check, so it suits only configurations that create
// accepts. The configuration is taken by value, which lets a test change its own copy and build
// another runner from it.
std::shared_ptr<OpenAiSttRunner> runner(OpenAiSttConfig c) { return OpenAiSttRunner::create(std::move(c)).value(); }

// Blocks until the task has finished. That is why callers may pass *runner(c): the temporary
// shared pointer lives to the end of the full expression, which is longer than the task runs.
stt_core::SttResult<stt_core::Transcript> transcribe(const OpenAiSttRunner& r, stt_core::AudioInput input,
                                                     stt_core::TranscribeOptions o = {}) {
  return run(r.transcribe(std::move(input), std::move(o)));
}

// A body that can't be read as multipart records a failure with EXPECT, since ASSERT can't be used
// in a function that returns a value. The caller then gets an empty list, so check for that before
// indexing with [].
std::vector<FormPart> form_of(const HttpExchange& req) {
  auto parts = kelvo::testing::read_multipart(req.header("content-type").value_or(""), req.body);
  EXPECT_TRUE(parts) << req.body;
  return parts.value_or(std::vector<FormPart>{});
}

// Leaves out the file part, recognised by its file name, and keeps the order and any repeats of
// the rest. Comparing the result with a full list therefore fails on a missing, extra or moved
// field.
std::vector<std::pair<std::string, std::string>> text_fields(const std::vector<FormPart>& parts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : parts) {
    if (!p.file_name) out.emplace_back(p.name, p.value);
  }
  return out;
}

// ---- the request ----------------------------------------------------------------------------

TEST(OpenAiRequest, OneMultipartPostWithTheBearerAndTheOrganization) {
  FakeHttpServer server;
  server.push(Reply::json(200, std::string(kReply)));
  // The base ends in a slash, and the target checked below shows that the endpoint path is joined
  // to it without doubling that slash.
  OpenAiSttConfig c = config_for(server.url("/v1/"));
  c.organization = "org-7";
  // The explicit length of 5 keeps the NUL byte and the x after it; without it the string would
  // stop at "ID3". The upload is compared with the same five bytes below, so a body cut at a NUL
  // would be noticed.
  auto t = transcribe(*runner(c), stt_core::audio_bytes(Bytes::copy(std::string("ID3\0x", 5)), AudioFormat::of(AudioFormat::Kind::Mp3)));
  ASSERT_TRUE(t) << t.error().display();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/audio/transcriptions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("openai-organization"), "org-7");
  EXPECT_EQ(req.header("user-agent"), "kelvo-agents-stt/0.21.0");
  auto parts = form_of(req);
  ASSERT_FALSE(parts.empty());
  // The audio is the first part of the form, ahead of the text fields.
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "audio.mp3");
  EXPECT_EQ(parts[0].content_type, "audio/mpeg");
  EXPECT_EQ(parts[0].value, std::string("ID3\0x", 5));
  EXPECT_EQ(text_fields(parts), (std::vector<std::pair<std::string, std::string>>{
                                    {"model", "whisper-1"}, {"response_format", "verbose_json"}, {"timestamp_granularities[]", "word"}}));

  EXPECT_EQ(t->text, "hello there");
  EXPECT_EQ(t->language, "english");
  // 2.5 and -0.25 have exact float values, so plain equality is enough here and for the confidence
  // below.
  EXPECT_EQ(t->duration_secs, 2.5f);
  EXPECT_EQ(t->model_id, "whisper-1");
  EXPECT_EQ(t->backend.name(), "openai");
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->segments[0].confidence, -0.25f);
  // Exactly one word is expected: "hello" starts at 0.0 and belongs to the first segment, "there"
  // at 2.5 to the second.
  ASSERT_EQ(t->segments[1].words.size(), 1u);
  EXPECT_EQ(t->segments[1].words[0].text, "there");

  // Without an organization the header is not sent at all.
  server.push(Reply::json(200, R"({"text":""})"));
  // The reply holds nothing but an empty text and must still count as a success. The same server
  // serves both calls, so this request is the one at index 1.
  ASSERT_TRUE(transcribe(*runner(config_for(server.url("/v1/"))), stt_core::audio_bytes(Bytes::copy("x"), AudioFormat::of(AudioFormat::Kind::Wav))));
  EXPECT_EQ(server.requests().at(1).count("openai-organization"), 0u);
}

// Compares the complete list of text fields for each mix of configuration and call options. A
// field that should have stayed out fails the case just as a missing one does.
TEST(OpenAiRequest, TheFormFollowsTheOptionsAndTheConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> config_language;
    stt_core::TranscribeOptions options;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Passing {} leaves an option unset, while "" sets it to an empty string. The difference matters
  // for the language, where the empty string is sent as a field of its own.
  auto opts = [](std::optional<std::string> model, std::optional<std::string> language, std::optional<std::string> prompt,
                 std::optional<json::Value> extra) {
    stt_core::TranscribeOptions o;
    o.model = std::move(model);
    o.language = std::move(language);
    o.initial_prompt = std::move(prompt);
    o.extra = std::move(extra);
    // Read by other runtimes, never sent here.
    o.punctuation = false;
    o.profanity_filter = true;
    o.keywords = {"kelvo"};
    return o;
  };
  // The verbose form goes together with the word granularity unless words are switched off; the
  // plain form appears without it in each case below.
  const std::pair<std::string, std::string> model{"model", "whisper-1"}, fmt{"response_format", "verbose_json"},
      plain{"response_format", "json"}, words{"timestamp_granularities[]", "word"};
  // Expected order is model, response format, then language or prompt, and word granularity last.
  // A language given in the call beats the configured one: "de" with "fr" sends "fr". Word timings
  // are on by default and only a boolean false turns them off, so the text "false" and an array
  // leave them on. For a plain-only model even an explicit true asks for nothing. A date suffix
  // keeps a model plain-only only if it is all digits: 2025-03-20 does, 2025-03-2x does not.
  const Case cases[] = {
      {"defaults", std::nullopt, opts({}, {}, {}, {}), {model, fmt, words}},
      {"configured language", "de", opts({}, {}, {}, {}), {model, fmt, {"language", "de"}, words}},
      {"call language wins", "de", opts({}, "fr", {}, {}), {model, fmt, {"language", "fr"}, words}},
      {"model and prompt", std::nullopt, opts("whisper-2", {}, "Kelvo, agents", {}),
       {{"model", "whisper-2"}, fmt, {"prompt", "Kelvo, agents"}, words}},
      // The models that answer only in the plain form: no timings can be asked for.
      {"plain-only model", std::nullopt, opts("gpt-4o-transcribe", {}, "Kelvo, agents", {}),
       {{"model", "gpt-4o-transcribe"}, plain, {"prompt", "Kelvo, agents"}}},
      {"plain-only mini model, words asked for", "de",
       opts("gpt-4o-mini-transcribe", {}, {}, json::parse(R"({"word_timestamps": true})").value()),
       {{"model", "gpt-4o-mini-transcribe"}, plain, {"language", "de"}}},
      {"dated snapshot", std::nullopt, opts("gpt-4o-transcribe-2025-03-20", {}, {}, {}), {{"model", "gpt-4o-transcribe-2025-03-20"}, plain}},
      {"dated mini snapshot", std::nullopt, opts("gpt-4o-mini-transcribe-2025-12-15", {}, {}, {}),
       {{"model", "gpt-4o-mini-transcribe-2025-12-15"}, plain}},
      // Every other name follows the verbose form, near misses included.
      {"diarizing model", std::nullopt, opts("gpt-4o-transcribe-diarize", {}, {}, {}), {{"model", "gpt-4o-transcribe-diarize"}, fmt, words}},
      {"not a date", std::nullopt, opts("gpt-4o-transcribe-2025-03-2x", {}, {}, {}), {{"model", "gpt-4o-transcribe-2025-03-2x"}, fmt, words}},
      {"another letter case", std::nullopt, opts("GPT-4o-transcribe", {}, {}, {}), {{"model", "GPT-4o-transcribe"}, fmt, words}},
      {"a longer name", std::nullopt, opts("gpt-4o-transcribe-x", {}, {}, {}), {{"model", "gpt-4o-transcribe-x"}, fmt, words}},
      {"words off", std::nullopt, opts({}, {}, {}, json::parse(R"({"word_timestamps": false})").value()), {model, fmt}},
      {"words on", std::nullopt, opts({}, {}, {}, json::parse(R"({"word_timestamps": true})").value()), {model, fmt, words}},
      {"words as text", std::nullopt, opts({}, {}, {}, json::parse(R"({"word_timestamps": "false"})").value()), {model, fmt, words}},
      {"extra not an object", std::nullopt, opts({}, {}, {}, json::parse(R"([false])").value()), {model, fmt, words}},
      {"empty language is sent", std::nullopt, opts({}, "", {}, {}), {model, fmt, {"language", ""}, words}},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps its request at index 0.
    FakeHttpServer server;
    server.push(Reply::json(200, R"({"text":"ok"})"));
    OpenAiSttConfig cfg = config_for(server.url("/v1/"));
    cfg.language = c.config_language;
    auto t = transcribe(*runner(cfg), stt_core::audio_bytes(Bytes::copy("RIFF"), AudioFormat::of(AudioFormat::Kind::Wav)), c.options);
    ASSERT_TRUE(t) << c.name << ": " << t.error().display();
    EXPECT_EQ(text_fields(form_of(server.requests().at(0))), c.fields) << c.name;
    // The first expected field is the model. The reply names no model, so the transcript's
    // model_id must come from the request.
    EXPECT_EQ(t->model_id, c.fields[0].second) << c.name;
  }
}

// Here the plain form is chosen by the configured model, with no model in the call options. The
// reply carries keys that the transcript has no use for, and they must not make parsing fail.
TEST(OpenAiRequest, APlainOnlyModelFromTheConfigurationAndItsPlainReply) {
  // The plain reply as the service sends it: the text, token log-probabilities and usage.
  FakeHttpServer server;
  server.push(Reply::json(200, R"({"text":"hello there","logprobs":[{"token":"hello","bytes":[104.0],"logprob":-0.1}],)"
                               R"("usage":{"type":"tokens","input_tokens":14,"output_tokens":3,"total_tokens":17,)"
                               R"("input_token_details":{"audio_tokens":14,"text_tokens":0}}})"));
  OpenAiSttConfig cfg = config_for(server.url("/v1/"));
  cfg.model = "gpt-4o-mini-transcribe";
  auto t = transcribe(*runner(cfg), stt_core::audio_bytes(Bytes::copy("RIFF"), AudioFormat::of(AudioFormat::Kind::Wav)));
  ASSERT_TRUE(t) << t.error().display();
  // Exact equality also shows that no timestamp granularity was requested.
  EXPECT_EQ(text_fields(form_of(server.requests().at(0))),
            (std::vector<std::pair<std::string, std::string>>{{"model", "gpt-4o-mini-transcribe"}, {"response_format", "json"}}));
  EXPECT_EQ(t->text, "hello there");
  EXPECT_EQ(t->model_id, "gpt-4o-mini-transcribe");
  // What the plain reply lacks turns into defaults: no language, a duration of zero and no
  // segments.
  EXPECT_EQ(t->language, std::nullopt);
  EXPECT_EQ(t->duration_secs, 0.0f);
  EXPECT_TRUE(t->segments.empty());
  // A plain reply billed by duration reads the same.
  server.push(Reply::json(200, R"({"text":"hi","usage":{"type":"duration","seconds":2.5}})"));
  auto again = transcribe(*runner(cfg), stt_core::audio_bytes(Bytes::copy("RIFF"), AudioFormat::of(AudioFormat::Kind::Wav)));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->text, "hi");
}

// Checks the name and content type given to the uploaded part. A file keeps its own name without
// the directory, and its extension picks the type regardless of letter case. Encoded bytes have no
// name, so both values are derived from the declared format.
TEST(OpenAiRequest, FileNamesAndContentTypes) {
  TempDir dir;
  struct Case {
    std::string file;  // empty: encoded bytes
    // Used only when file is empty; for a path the type comes from the extension.
    AudioFormat format;
    std::string name;
    std::string type;
  };
  using K = AudioFormat::Kind;
  // No extension and an unknown one such as .txt both fall back to audio/wav. Mu-law bytes are
  // labelled audio.raw with audio/basic, whereas bytes declared as PCM get the WAV labels.
  const Case cases[] = {
      {"talk.M4A", {}, "talk.M4A", "audio/mp4"},
      {"talk", {}, "talk", "audio/wav"},
      {"talk.OGA", {}, "talk.OGA", "audio/ogg"},
      {"talk.opus", {}, "talk.opus", "audio/opus"},
      {"talk.Mp3", {}, "talk.Mp3", "audio/mpeg"},
      {"talk.flac", {}, "talk.flac", "audio/flac"},
      {"talk.webm", {}, "talk.webm", "audio/webm"},
      {"talk.aac", {}, "talk.aac", "audio/aac"},
      {"talk.txt", {}, "talk.txt", "audio/wav"},
      {"", AudioFormat::of(K::Mp3), "audio.mp3", "audio/mpeg"},
      {"", AudioFormat::mulaw(8000), "audio.raw", "audio/basic"},
      {"", AudioFormat::pcm(16000, 1, stt_core::SampleFormat::I16), "audio.wav", "audio/wav"},
      {"", AudioFormat::of(K::Aac), "audio.aac", "audio/aac"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.push(Reply::json(200, R"({"text":"ok"})"));
    // The write yields the path of the new file, so the runner reads real content from disk, and
    // the same content is expected in the part below.
    stt_core::AudioInput input = c.file.empty() ? stt_core::audio_bytes(Bytes::copy("bytes"), c.format)
                                                : stt_core::audio_file(dir.write(c.file, "bytes"));
    auto t = transcribe(*runner(config_for(server.url("/v1/"))), std::move(input));
    ASSERT_TRUE(t) << c.name << ": " << t.error().display();
    auto parts = form_of(server.requests().at(0));
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].file_name, c.name);
    EXPECT_EQ(parts[0].content_type, c.type) << c.name;
    EXPECT_EQ(parts[0].value, "bytes");
  }
  EXPECT_EQ(format_of_path("/a/b.MP4").kind, K::Mp4);
  // A name that is only a leading dot and letters has no extension under std::filesystem rules, so
  // ".mp3" counts as unknown and gives Wav. The root path has no file name at all and ends the
  // same way.
  EXPECT_EQ(format_of_path("/a/.mp3").kind, K::Wav);
  EXPECT_EQ(format_of_path("/").kind, K::Wav);
}

// One server with no queued reply is shared by all the cases, and its counters are read at the
// end. A single request from any of them would break the zero.
TEST(OpenAiRequest, RefusalsSendNothing) {
  FakeHttpServer server;
  auto r = runner(config_for(server.url("/v1/")));
  struct Case {
    std::string name;
    stt_core::AudioInput input;
    stt_core::TranscribeOptions options;
    std::string display;
    SttErrorKind kind;
  };
  stt_core::TranscribeOptions diarize;
  diarize.diarize = true;
  // The diarize case uses PCM input on purpose. PCM alone is refused as an unsupported format, so
  // getting the diarization error shows that this option is checked first. The missing file leaves
  // its display empty, which limits the check to the error kind.
  const Case cases[] = {
      {"pcm", stt_core::audio_pcm({0.0f, 0.5f}, 16000, 1), {},
       "unsupported audio format: OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first", SttErrorKind::UnsupportedFormat},
      {"diarize", stt_core::audio_pcm({0.0f}, 16000, 1), diarize, "capability not supported by backend: diarization", SttErrorKind::Unsupported},
      {"missing file", stt_core::audio_file("/no/such/dir/clip.wav"), {}, "", SttErrorKind::Io},
  };
  for (const auto& c : cases) {
    // The table is const, so the input and options are copied for each call.
    auto t = transcribe(*r, c.input, c.options);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().kind(), c.kind) << c.name;
    if (!c.display.empty()) {
      EXPECT_EQ(t.error().display(), c.display) << c.name;
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Streaming is not offered.
  auto stream = run(r->open_stream({}));
  EXPECT_EQ(stream.error().display(), "capability not supported by backend: streaming_push");
  // Stricter than the request count: not even a connection may have been opened, by the refused
  // calls or by the attempt to stream.
  EXPECT_EQ(server.connection_count(), 0u);
}

// ---- replies ---------------------------------------------------------------------------------

TEST(OpenAiReplies, UnsuccessfulStatusesMapToErrors) {
  struct Case {
    Reply reply;
    SttError error;
  };
  // Retry-After is read as whole seconds and reported in milliseconds, so 7 gives 7000 and "+3"
  // gives 3000. A missing, negative or date value gives 1000. The backend message is error.message
  // if it is a string, then a top-level message, then the whole body. With
  // {"error":{"message":5},"message":"top"} the number is passed over and "top" is used. The
  // invalid byte 0xff becomes the three UTF-8 bytes of U+FFFD.
  const Case cases[] = {
      {Reply::json(401, R"({"error":{"message":"bad key"}})"), SttError::auth()},
      {Reply::text(403, "forbidden"), SttError::auth()},
      {Reply::text(429, "slow").with("Retry-After", "7"), SttError::rate_limited(7000)},
      {Reply::text(429, "slow").with("Retry-After", "+3"), SttError::rate_limited(3000)},
      {Reply::text(429, "slow"), SttError::rate_limited(1000)},
      {Reply::text(429, "slow").with("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"), SttError::rate_limited(1000)},
      {Reply::text(429, "slow").with("Retry-After", "-1"), SttError::rate_limited(1000)},
      {Reply::json(400, R"({"error":{"message":"M","type":"invalid_request_error"}})"), SttError::backend(400, "M")},
      {Reply::json(400, R"({"message":"N"})"), SttError::backend(400, "N")},
      {Reply::json(400, R"({"error":{"message":5},"message":"top"})"), SttError::backend(400, "top")},
      {Reply::json(400, R"({"error":"flat"})"), SttError::backend(400, R"({"error":"flat"})")},
      {Reply::text(400, "not json"), SttError::backend(400, "not json")},
      {Reply::text(413, std::string("bad \xff byte")), SttError::backend(413, "bad \xef\xbf\xbd byte")},
      {Reply::text(500, ""), SttError::backend(500, "")},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    // One reply is enough because the configuration allows one attempt, so the 429 and 500 cases
    // are reported without a retry.
    server.push(c.reply);
    auto t = transcribe(*runner(config_for(server.url("/v1/"))), stt_core::audio_bytes(Bytes::copy("x"), AudioFormat::of(AudioFormat::Kind::Wav)));
    ASSERT_FALSE(t);
    // Compares complete errors, so a wrong wait time or status fails even where the kind is right.
    EXPECT_EQ(t.error(), c.error) << t.error().display();
  }
  EXPECT_EQ(SttError::backend(400, "M").display(), "backend rejected request (400): M");
}

// Each case ends as a Transport error, and the prefix of its message tells the stage. "openai
// POST: " means that no response came back; "openai parse: " means that a success status arrived
// but its body could not be used.
TEST(OpenAiReplies, SuccessesThatAreNotVerboseRepliesAndBrokenExchanges) {
  struct Case {
    Reply reply;
    std::string prefix;
  };
  Reply cut = Reply::json(200, R"({"text":"a long reply that is cut"})");
  // The status still arrives, so a body that breaks off counts as a parse failure and not as a
  // failed send.
  cut.cut_after = 5;
  Reply dropped;
  dropped.drop = true;
  // Text is required, and a word's times must be numbers: a start of "0" in quotes rejects the
  // whole reply.
  const Case cases[] = {
      {Reply::json(200, "not json"), "openai parse: "},
      {Reply::json(200, R"({"language":"en"})"), "openai parse: "},
      {Reply::json(200, R"({"text":"a","words":[{"word":"w","start":"0","end":1}]})"), "openai parse: "},
      {cut, "openai parse: "},
      {dropped, "openai POST: "},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.push(c.reply);
    auto t = transcribe(*runner(config_for(server.url("/v1/"))), stt_core::audio_bytes(Bytes::copy("x"), AudioFormat::of(AudioFormat::Kind::Wav)));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), SttErrorKind::Transport);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(t.error().message().rfind(c.prefix, 0), 0u) << t.error().message();
    // Error text may end up in logs, so the API key must not appear in it.
    EXPECT_EQ(t.error().message().find("sk-test"), std::string::npos);
  }
  // Nothing listening: the send itself fails.
  std::string closed;
  {
    FakeHttpServer gone;
    // The address is taken while the server is alive. The server is destroyed at the closing
    // brace, which leaves a well-formed URL where nothing answers.
    closed = gone.url("/v1/");
  }
  auto t = transcribe(*runner(config_for(closed)), stt_core::audio_bytes(Bytes::copy("x"), AudioFormat::of(AudioFormat::Kind::Wav)));
  EXPECT_EQ(t.error().message().rfind("openai POST: ", 0), 0u) << t.error().message();
}

// Walks through a 503, a 429 and a success in one call. The file is changed between the first and
// second attempts, so the recorded bodies show whether each attempt reads it afresh or reuses the
// first content.
TEST(OpenAiReplies, TransientFailuresAreRetriedAndAFileIsReadAgain) {
  TempDir dir;
  const fs::path path = dir.write("clip.flac", "first");
  int seen = 0;
  FakeHttpServer server([&](const HttpExchange&) {
    ++seen;
    if (seen == 1) {
      // The temporary stream is flushed and closed at the end of this statement, before the 503 is
      // returned. The new content is therefore complete on disk by the time the client can retry.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "second";
      return Reply::text(503, "busy");
    }
    // A Retry-After of 0 keeps the test from waiting between attempts.
    if (seen == 2) return Reply::text(429, "").with("Retry-After", "0");
    return Reply::json(200, R"({"text":"done"})");
  });
  OpenAiSttConfig c = config_for(server.url("/v1/"));
  // Three attempts are exactly what the handler needs to reach its success.
  c.retry = stt_remote_core::RetryPolicy{0, 0, 3, 2.0f};
  auto t = transcribe(*runner(c), stt_core::audio_file(path));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->text, "done");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(form_of(reqs[0]).at(0).value, "first");
  // The second attempt carries the rewritten content, so the body is built again from the path
  // each time.
  EXPECT_EQ(form_of(reqs[1]).at(0).value, "second");
  for (const auto& r : reqs) EXPECT_EQ(r.header("authorization"), "Bearer sk-test");

  // A refusal that is not transient ends the call at once.
  server.set_handler([](const HttpExchange&) { return Reply::text(400, "no"); });
  EXPECT_EQ(transcribe(*runner(c), stt_core::audio_file(path)).error(), SttError::backend(400, "no"));
  // Three requests from the first call plus one for the 400. The policy would have allowed three
  // attempts, so the single extra request shows that a 400 is not retried.
  EXPECT_EQ(server.request_count(), 4u);
}

// Makes the same call twice against a server with a test certificate, first without its authority
// and then with it.
TEST(OpenAiReplies, ThePrivateAuthorityIsTrustedOnlyWhenGiven) {
  auto cert = kelvo::testing::TestCertificate::make();
  // The empty handler leaves the server answering from its queue. One reply is enough for both
  // calls, because the first fails while connecting and never uses it.
  FakeHttpServer server({}, FakeHttpServer::Options{cert});
  server.push(Reply::json(200, R"({"text":"secure"})"));
  OpenAiSttConfig c = config_for(server.url("/v1/"));
  auto untrusted = transcribe(*runner(c), stt_core::audio_bytes(Bytes::copy("x"), AudioFormat::of(AudioFormat::Kind::Wav)));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message().rfind("openai POST: ", 0), 0u);
  // Changing the configuration affects only runners built afterwards, so the next call creates a
  // new one.
  c.tls_roots_pem = cert.ca_pem;
  auto trusted = transcribe(*runner(c), stt_core::audio_bytes(Bytes::copy("x"), AudioFormat::of(AudioFormat::Kind::Wav)));
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(trusted->text, "secure");
}

TEST(OpenAiRuntime, ConstantsAndTheErrorMessageShapes) {
  // This host is never contacted; only properties of the runner are read.
  auto r = runner(config_for("https://api.example.test/v1/"));
  EXPECT_EQ(r->backend_kind().name(), "openai");
  EXPECT_EQ(r->transport_kind(), stt_core::TransportKind::Rest);
  const auto& caps = r->capabilities();
  EXPECT_TRUE(caps.batch);
  EXPECT_FALSE(caps.streaming_push);
  EXPECT_EQ(caps.diarization, stt_core::DiarizationSupport::None);
  EXPECT_EQ(caps.max_audio_secs, 1500u);
  EXPECT_TRUE(caps.requires_network);
  EXPECT_EQ(caps.cost_per_audio_min_usd, 0.006f);
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // Covers the message lookup without HTTP. An error object without a message falls through to the
  // top-level one. JSON that is not an object, broken JSON and an empty body come back unchanged.
  const Case cases[] = {{R"({"error":{"message":"a"}})", "a"}, {R"({"message":"b"})", "b"},
                        {R"({"error":{},"message":"c"})", "c"}, {"[1]", "[1]"}, {"", ""}, {"{", "{"}};
  for (const auto& c : cases) EXPECT_EQ(api_error_message(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace kelvo::stt_runtime_openai
