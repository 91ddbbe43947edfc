/*
 * Drives the AssemblyAI runner through batch and live transcription against local fake HTTP and
 * WebSocket servers, and calls its request, query and message functions directly. A batch run goes
 * upload, create, then poll until a final status, so request indexes 0, 1 and 2 onward stand for
 * those steps in the checks. Live tests open a stream, push audio and finish; the fake service
 * sends its scripted messages once it has read Terminate, and the session's events are compared as
 * JSON text. Small coroutines hold the client side of those sessions, and the fakes record what
 * arrived for checking afterwards.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "speech_support/live_client.hpp"
#include "stt_runtime_assemblyai/runner.hpp"

namespace kelvo::stt_runtime_assemblyai {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::FakeHttpServer;
using kelvo::testing::FakeWsServer;
using kelvo::testing::FrameLog;
using kelvo::testing::ServiceEnding;
using kelvo::testing::HttpExchange;
using kelvo::testing::Reply;
using kelvo::testing::WsPeer;
using kelvo::testing::run;
using stt_core::AudioFormat;
using stt_core::Bytes;
using stt_core::SttError;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Batch tests leave `ws` at its default because they open no stream; live tests pass a placeholder
// `rest` for the same reason.
AssemblyAiConfig config_for(const std::string& rest, const std::string& ws = "ws://127.0.0.1:9/v3/ws") {
  AssemblyAiConfig c;
  c.api_key = stt_remote_core::ApiKeySource::literal("aai-key");
  c.rest_base = rest;
  c.ws_base = ws;
  return c;
}

std::shared_ptr<AssemblyAiRunner> runner(AssemblyAiConfig c) { return AssemblyAiRunner::create(std::move(c)).value(); }

// Blocks until the task has its result. That is what lets callers write `*runner(...)` inline: the
// temporary shared_ptr lives to the end of the full expression, so the reference stays valid while
// the coroutine runs.
stt_core::SttResult<stt_core::Transcript> transcribe(const AssemblyAiRunner& r, stt_core::AudioInput input, stt_core::TranscribeOptions o = {}) {
  return run(r.transcribe(std::move(input), std::move(o)));
}

// Only the declared kind says MP3. The content is a plain marker that the upload test expects to
// find unchanged as the request body.
stt_core::AudioInput mp3_bytes() { return stt_core::audio_bytes(Bytes::copy("ID3 bytes"), AudioFormat::of(AudioFormat::Kind::Mp3)); }

// The service: upload, create and poll answered by path; polls from a queue of statuses.
struct Service {
  // Held while a status is taken from the queue, so two polls handled at the same time cannot take
  // the same entry.
  std::mutex m;
  // Used front first, one per poll. Once the queue is empty, a poll gets `completed`, so a test
  // that leaves it unset finishes on its first poll.
  std::vector<std::string> poll_statuses;
  // The id "j" differs from `job_id` and the model "universal-2" from the requested "universal".
  // The tests can thus tell that polls use the id from the create reply and that the model comes
  // from the result.
  std::string completed = R"({"id":"j","status":"completed","text":"hi there","language_code":"en","speech_model":"universal-2",)"
                          R"("audio_duration":12,"utterances":[{"text":"hi","start":0,"end":500,"speaker":"B","confidence":0.9}],)"
                          R"("words":[{"text":"hi","start":0,"end":500}]})";
  // Spliced into the create reply without JSON escaping, so a value with a quote or backslash
  // would break that reply.
  std::string job_id = "job-1";

  // Any path other than upload and create counts as a poll, whatever job id it carries; a wrong
  // poll path therefore still gets an answer and must be caught by checking the recorded target.
  Reply answer(const HttpExchange& ex) {
    // The JSON text decodes to a URL holding a bare quote and a bare backslash, so the client has
    // to escape both again when it writes audio_url into the create request.
    if (ex.path() == "/v2/upload") return Reply::json(200, R"({"upload_url":"https://cdn.example/u\"1\\x"})");
    if (ex.path() == "/v2/transcript") return Reply::json(200, R"({"id":")" + job_id + R"(","status":"queued"})");
    std::lock_guard lock(m);
    if (poll_statuses.empty()) return Reply::json(200, completed);
    // Copied, not referenced, because the erase that follows destroys the front element.
    std::string status = poll_statuses.front();
    poll_statuses.erase(poll_statuses.begin());
    // The error member goes out with "queued" and "processing" too, so a run that still succeeds
    // shows that the client heeds it only for a failed status.
    return Reply::json(200, R"({"id":"j","status":")" + status + R"(","error":"bad audio"})");
  }
};

TEST(AssemblyBatch, UploadCreateAndPollWithTheSchedule) {
  auto service = std::make_shared<Service>();
  // Three unfinished statuses mean four polls, the last answered from `completed`. With the upload
  // and the create that makes the six requests expected below.
  service->poll_statuses = {"queued", "processing", "processing"};
  FakeHttpServer server([service](const HttpExchange& ex) { return service->answer(ex); });
  auto t = transcribe(*runner(config_for(server.url("/v2/"))), mp3_bytes());
  ASSERT_TRUE(t) << t.error().display();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /v2/upload");
  EXPECT_EQ(reqs[0].header("authorization"), "aai-key");
  EXPECT_EQ(reqs[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].body, "ID3 bytes");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /v2/transcript");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body,
            R"({"audio_url":"https://cdn.example/u\"1\\x","speech_model":"universal","language_code":null,"speaker_labels":false,"punctuate":true,"format_text":true})");
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(reqs[i].method + " " + reqs[i].target, "GET /v2/transcript/job-1");
    EXPECT_EQ(reqs[i].header("authorization"), "aai-key");
    EXPECT_EQ(reqs[i].body, "");
  }
  // The 200ms limit lies under the shortest wait of 250ms, so a client that slept before its first
  // poll would fail here. The later gaps have lower bounds only, as a busy machine can stretch
  // them.
  EXPECT_LT(reqs[2].arrived - reqs[1].arrived, 200ms);  // the first poll at once
  EXPECT_GE(reqs[3].arrived - reqs[2].arrived, 250ms);
  EXPECT_GE(reqs[4].arrived - reqs[3].arrived, 500ms);
  EXPECT_GE(reqs[5].arrived - reqs[4].arrived, 1000ms);

  EXPECT_EQ(t->text, "hi there");
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->model_id, "universal-2");
  EXPECT_EQ(t->duration_secs, 12.0f);
  EXPECT_EQ(t->backend.name(), "assemblyai");
  ASSERT_EQ(t->segments.size(), 1u);
  // Speaker "B" becomes id 1 and keeps its label. The utterance has no words of its own, and the
  // word listed at the top level of the result is not moved into it.
  EXPECT_EQ(t->segments[0], (stt_core::TranscriptSegment{"hi", 0, 500, {}, stt_core::SpeakerTag{1, "B"}, 0.9f}));
}

TEST(AssemblyBatch, ThePollIdStaysOnePathSegment) {
  auto service = std::make_shared<Service>();
  // Left unescaped, the slashes would climb out of the transcript path, "?" would start a query
  // and "#" a fragment. The expected target escapes these three as %2F, %3F and %23, while the
  // dots and "=" stay as they are.
  service->job_id = "../../upload?x=1#y";
  FakeHttpServer server([service](const HttpExchange& ex) { return service->answer(ex); });
  ASSERT_TRUE(transcribe(*runner(config_for(server.url("/v2/"))), mp3_bytes()));
  EXPECT_EQ(server.requests().at(2).target, "/v2/transcript/..%2F..%2Fupload%3Fx=1%23y");
}

TEST(AssemblyBatch, TheCreateRequestFromOptionsAndConfiguration) {
  struct Case {
    // The option's language wins over the configured one, which is used only when the option is
    // unset. Speaker labels are on if either the configuration or `diarize` asks for them, so an
    // option of false does not switch off a configured true.
    std::optional<std::string> config_language, option_language, option_model;
    bool config_labels, diarize, punctuation;
    std::string json;
  };
  // The second case has "fr" configured and "de" as option and sends "de"; labels are configured
  // but not asked for, and are sent as true. The third has only "fr" and `diarize`, giving "fr"
  // and true. Without a model option, "universal" is sent.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, false, true,
       R"({"audio_url":"u","speech_model":"universal","language_code":null,"speaker_labels":false,"punctuate":true,"format_text":true})"},
      {std::string("fr"), std::string("de"), std::string("best"), true, false, false,
       R"({"audio_url":"u","speech_model":"best","language_code":"de","speaker_labels":true,"punctuate":false,"format_text":true})"},
      {std::string("fr"), std::nullopt, std::nullopt, false, true, true,
       R"({"audio_url":"u","speech_model":"universal","language_code":"fr","speaker_labels":true,"punctuate":true,"format_text":true})"},
  };
  for (const auto& c : cases) {
    AssemblyAiConfig cfg;
    cfg.language = c.config_language;
    cfg.speaker_labels = c.config_labels;
    stt_core::TranscribeOptions o;
    o.language = c.option_language;
    o.model = c.option_model;
    o.diarize = c.diarize;
    o.punctuation = c.punctuation;
    // Compared as whole text, so the order of the members is fixed here as well as their values.
    EXPECT_EQ(write_request(create_request(cfg, o, "u")), c.json);
  }
}

TEST(AssemblyBatch, TheCapabilityTablesEnglishVariantsGoAsTheServicesCodes) {
  // Exactly these three are renamed; every other text, near misses included, goes as given.
  const std::pair<std::string, std::string> cases[] = {
      {"en-US", "en_us"}, {"en-AU", "en_au"}, {"en-GB", "en_uk"}, {"en", "en"},       {"de", "de"},
      {"en_uk", "en_uk"}, {"en-us", "en-us"}, {"en-GB ", "en-GB "}, {"en-NZ", "en-NZ"}, {"", ""},
  };
  // Each text is tried by four routes, as option and as configuration, for batch and for live,
  // because all of them must give the same code.
  for (const auto& [given, sent] : cases) {
    stt_core::TranscribeOptions o;
    o.language = given;
    EXPECT_EQ(create_request({}, o, "u").language_code, sent) << given;
    AssemblyAiConfig configured;
    configured.language = given;
    EXPECT_EQ(create_request(configured, {}, "u").language_code, sent) << given;
    stt_core::StreamOptions live;
    live.language = given;
    // back() relies on language_code being the last pair of the query; a pair added behind it
    // would break these checks.
    EXPECT_EQ(live_query({}, live).back(), (std::pair<std::string, std::string>{"language_code", sent})) << given;
    EXPECT_EQ(live_query(configured, {}).back(), (std::pair<std::string, std::string>{"language_code", sent})) << given;
  }
  // And on the wire.
  auto service = std::make_shared<Service>();
  FakeHttpServer server([service](const HttpExchange& ex) { return service->answer(ex); });
  stt_core::TranscribeOptions british;
  british.language = "en-GB";
  ASSERT_TRUE(transcribe(*runner(config_for(server.url("/v2/"))), mp3_bytes(), british));
  // Request 1 is the create, the only one of the batch requests that carries the language.
  EXPECT_NE(server.requests().at(1).body.find(R"("language_code":"en_uk")"), std::string::npos) << server.requests().at(1).body;
}

TEST(AssemblyBatch, TheKeyIsResolvedBeforeTheUploadAndAgainBeforeTheCreate) {
  const fs::path key = fs::temp_directory_path() / "kelvo-aai-key";
  // The file ends in a newline while the expected header does not, so the key has to be trimmed
  // after reading.
  std::ofstream(key) << "first-key\n";
  auto service = std::make_shared<Service>();
  FakeHttpServer server([service, key](const HttpExchange& ex) {
    // The key changes while the upload is being answered. The temporary stream closes at the end
    // of this statement, so the new key is on disk before the client gets the reply and goes on to
    // the create.
    if (ex.path() == "/v2/upload") std::ofstream(key, std::ios::trunc) << "second-key\n";
    return service->answer(ex);
  });
  auto cfg = config_for(server.url("/v2/"));
  cfg.api_key = stt_remote_core::ApiKeySource::file(key.string());
  ASSERT_TRUE(transcribe(*runner(cfg), mp3_bytes()));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].header("authorization"), "first-key");
  EXPECT_EQ(reqs[1].header("authorization"), "second-key");
  // The file changes only once, so this holds whether the poll reuses the create's key or resolves
  // it anew.
  EXPECT_EQ(reqs[2].header("authorization"), "second-key");
  fs::remove(key);
}

TEST(AssemblyBatch, RefusalsAndTheOrderOfEarlyFailures) {
  FakeHttpServer server;
  auto cfg = config_for(server.url("/v2/"));
  ::unsetenv("ASSEMBLYAI_API_KEY");
  // With the variable unset, resolving the key must fail. Any error other than the authentication
  // one below therefore comes from a check made before the key is needed. Creating the runner
  // still succeeds, so the key is not resolved at that point.
  cfg.api_key = stt_remote_core::ApiKeySource::env("ASSEMBLYAI_API_KEY");
  auto r = runner(cfg);
  EXPECT_EQ(transcribe(*r, stt_core::audio_pcm({0.1f}, 16000, 1)).error().display(),
            "unsupported audio format: PCM input requires WAV-encoding via stt-audio::wav before assembly batch");
  // The input is read before the key is resolved.
  EXPECT_EQ(transcribe(*r, stt_core::audio_file("/no/such.wav")).error().kind(), stt_core::SttErrorKind::Io);
  // This input is readable and in an accepted format, so the run gets as far as the key and stops
  // there, still before the upload.
  EXPECT_EQ(transcribe(*r, mp3_bytes()).error(), SttError::auth());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AssemblyBatch, OnlyTheUploadIsRetried) {
  FakeHttpServer uploads;
  // The numbered bodies show which attempt's error is returned: after three failures it is the
  // last, "down 2". The gaps between attempts are at least 250ms and then 500ms.
  for (int i = 0; i < 3; ++i) uploads.push(Reply::text(500, "down " + std::to_string(i)));
  EXPECT_EQ(transcribe(*runner(config_for(uploads.url("/v2/"))), mp3_bytes()).error(), SttError::backend(500, "down 2"));
  auto reqs = uploads.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 250ms);
  EXPECT_GE(reqs[2].arrived - reqs[1].arrived, 500ms);

  FakeHttpServer limited;
  limited.push(Reply::text(429, "").with("Retry-After", "5"));
  limited.push(Reply::json(200, R"({"upload_url":"u"})"));
  // A single failure is queued for the create. Three requests in total, two uploads and one
  // create, show that a 500 is final here although the same status is retried for an upload.
  limited.push(Reply::text(500, "create failed"));
  auto cfg = config_for(limited.url("/v2/"));
  EXPECT_EQ(transcribe(*runner(cfg), mp3_bytes()).error(), SttError::backend(500, "create failed"));
  reqs = limited.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A 429 waits longer than a 500 does: at least 1000ms before the second attempt, against 250ms
  // above. The upper bound of 4000ms stays below the 5 seconds named in Retry-After.
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 1000ms);
  EXPECT_LT(reqs[1].arrived - reqs[0].arrived, 4000ms);  // the header is not read

  FakeHttpServer bad_reply;
  bad_reply.push(Reply::json(200, R"({"upload_url":"u"})"));
  // This reply is 10 characters long, so column 10 in the expected message is its closing brace,
  // where the parser finds that `status` is missing.
  bad_reply.push(Reply::json(200, R"({"id":"x"})"));
  auto e = transcribe(*runner(config_for(bad_reply.url("/v2/"))), mp3_bytes()).error();
  EXPECT_EQ(e.display(), "transport error: assembly create parse: missing field `status` at line 1 column 10");

  AssemblyAiConfig none = config_for(bad_reply.url("/v2/"));
  // With no attempts allowed the upload is not tried at all, so there is no earlier error to pass
  // on and the retry code supplies its own.
  none.retry.max_attempts = 0;
  EXPECT_EQ(transcribe(*runner(none), mp3_bytes()).error().display(), "internal: retry: exhausted with no last error");
}

TEST(AssemblyBatch, FinalStatuses) {
  struct Case {
    std::string status;
    std::string completed_error;  // the error member, or empty for none
    SttError error;
  };
  // The backend code is 0 because the failure arrives inside a reply with HTTP status 200. Without
  // an error member a fixed message takes its place. Statuses match by exact case, so "Completed"
  // is unknown and ends the run instead of being polled again.
  const Case cases[] = {
      {"error", "bad audio", SttError::backend(0, "bad audio")},
      {"error", "", SttError::backend(0, "assembly transcript failed")},
      {"Completed", "", SttError::internal("assembly: unknown transcript status Completed")},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.push(Reply::json(200, R"({"upload_url":"u"})"));
    server.push(Reply::json(200, R"({"id":"j","status":"queued"})"));
    std::string body = R"({"id":"j","status":")" + c.status + "\"";
    if (!c.completed_error.empty()) body += R"(,"error":")" + c.completed_error + "\"";
    server.push(Reply::json(200, body + "}"));
    EXPECT_EQ(transcribe(*runner(config_for(server.url("/v2/"))), mp3_bytes()).error(), c.error) << c.status;
  }
}

TEST(AssemblyRecords, TranscriptsFromResults) {
  // Without utterances, the words form one segment that runs from the first word's start, 10, to
  // the last word's end, 60, with the text of the whole result. It gets no speaker, even though
  // the first word names one.
  auto words_only = transcript_from(*read_result(
      R"({"id":"j","status":"completed","text":"a b c","words":[{"text":"a","start":10,"end":20,"speaker":"A"},{"text":"b","start":30,"end":40},{"text":"c","start":50,"end":60,"confidence":0.5}]})"));
  ASSERT_EQ(words_only.segments.size(), 1u);
  EXPECT_EQ(words_only.segments[0].text, "a b c");
  EXPECT_EQ(words_only.segments[0].start_ms, 10u);
  EXPECT_EQ(words_only.segments[0].end_ms, 60u);
  EXPECT_EQ(words_only.segments[0].words.size(), 3u);
  EXPECT_FALSE(words_only.segments[0].speaker);
  // An empty words array still yields one segment, with its end at 0, whereas a result with
  // neither array, as in the next case, yields none.
  auto empty_words = transcript_from(*read_result(R"({"id":"j","status":"completed","words":[]})"));
  ASSERT_EQ(empty_words.segments.size(), 1u);
  EXPECT_EQ(empty_words.segments[0].end_ms, 0u);
  auto nothing = transcript_from(*read_result(R"({"id":"j","status":"completed","text":null})"));
  EXPECT_EQ(nothing.text, "");
  EXPECT_TRUE(nothing.segments.empty());
  EXPECT_EQ(nothing.duration_secs, 0.0f);
  EXPECT_FALSE(nothing.model_id);
  // Utterances take precedence: the top-level word "z" appears in no segment. A null speaker stays
  // unset, and "c" maps to id 2 while its label keeps its lower case.
  auto utterances = transcript_from(*read_result(
      R"({"id":"j","status":"completed","utterances":[{"text":"x","start":0,"end":1,"speaker":null},{"text":"y","start":1,"end":2,"speaker":"c","words":[{"text":"y","start":1,"end":2,"speaker":"C"}]}],"words":[{"text":"z","start":0,"end":1}]})"));
  ASSERT_EQ(utterances.segments.size(), 2u);
  EXPECT_FALSE(utterances.segments[0].speaker);
  EXPECT_EQ(utterances.segments[1].speaker, (stt_core::SpeakerTag{2, "c"}));
  EXPECT_EQ(utterances.segments[1].words, (std::vector<stt_core::TranscriptWord>{{"y", 1, 2, std::nullopt}}));

  struct Label {
    std::string_view label;
    std::uint8_t id;
  };
  // The id is the first character's code point minus that of "A" (65), after ASCII letters are
  // upper-cased, and held within 0 to 255. "b" gives 66 - 65 = 1; "7" is 55, below "A", and gives
  // 0. The two-byte label is U+00E9, 233 - 65 = 168; the last is U+4E00, 19968, far past the
  // range, and gives 255.
  const Label labels[] = {{"A", 0}, {"B", 1}, {"b", 1}, {"C", 2}, {"Z", 25}, {"7", 0}, {"", 0}, {"\xc3\xa9", 168}, {"\xe4\xb8\x80", 255}};
  for (const auto& l : labels) EXPECT_EQ(speaker_id(l.label), l.id) << l.label;

  // One bad time fails the whole result, not just its entry: times have to be whole numbers and
  // not negative.
  for (std::string_view bad : {R"({"id":"j"})", R"({"id":"j","status":"completed","utterances":[{"text":"x","start":1.5,"end":2}]})",
                               R"({"id":"j","status":"completed","words":[{"text":"x","start":-1,"end":2}]})"}) {
    EXPECT_FALSE(read_result(bad)) << bad;
  }
  EXPECT_NE(read_result(R"({"id":"j"})").error().to_string().find("missing field `status`"), std::string::npos);
}

// ---- live sessions -------------------------------------------------------------------------

TEST(AssemblyLive, TheStreamingQuery) {
  auto q = [](AssemblyAiConfig c, stt_core::StreamOptions o) { return live_query(c, o); };
  stt_core::StreamOptions pcm8k;
  pcm8k.format = AudioFormat::pcm(8000, 1, stt_core::SampleFormat::I16);
  EXPECT_EQ(q({}, pcm8k), (Pairs{{"sample_rate", "8000"}, {"encoding", "pcm_s16le"}, {"format_turns", "true"}}));
  stt_core::StreamOptions mulaw;
  mulaw.format = AudioFormat::mulaw(8000);
  // The mu-law format's own 8000 does not reach the query; it gets the same 16000 as default
  // options, while the PCM format above passes its rate on.
  EXPECT_EQ(q({}, mulaw).front().second, "16000");
  EXPECT_EQ(q({}, {}).front().second, "16000");
  AssemblyAiConfig fr;
  fr.language = "fr";
  stt_core::StreamOptions de;
  de.language = "de";
  EXPECT_EQ(q(fr, de).back(), (std::pair<std::string, std::string>{"language_code", "de"}));
  EXPECT_EQ(q(fr, {}).back(), (std::pair<std::string, std::string>{"language_code", "fr"}));
  stt_core::StreamOptions empty;
  empty.language = "";
  EXPECT_EQ(q({}, empty).back(), (std::pair<std::string, std::string>{"language_code", ""}));
  // With no language from either side, language_code is left out of the query altogether, leaving
  // the three fixed pairs.
  EXPECT_EQ(q({}, {}).size(), 3u);
}

// Reads until Terminate, then answers as `ending` says; after Termination the session reads
// nothing more, and the service then closes.
FakeWsServer::Session service(std::shared_ptr<FrameLog> seen, ServiceEnding ending) {
  return kelvo::testing::ending_at(R"({"type":"Terminate"})", std::move(seen), std::move(ending), 100ms);
}

// Returns the events as text, followed by two lines about the late push and a second event stream.
// The runner and the pushes are taken by value so that the coroutine frame owns them across its
// suspensions; references to a caller's temporaries could dangle.
Task<std::vector<std::string>> stream_through(std::shared_ptr<AssemblyAiRunner> r, std::vector<std::string> pushes) {
  auto session = co_await r->open_stream({});
  if (!session) co_return std::vector<std::string>{"open: " + session.error().display()};
  auto& s = **session;
  auto events = s.events();
  for (auto& p : pushes) (void)co_await s.push_audio(Bytes::adopt(std::move(p)));
  (void)co_await s.finish();
  (void)co_await s.finish();
  // Pushed after finish, so it must not reach the service; the test checks this by counting the
  // frames received.
  auto late = co_await s.push_audio(Bytes::copy("behind the marker"));
  auto items = co_await kelvo::testing::drain_items(std::move(events));
  items.push_back(late ? "late push ok" : late.error().display());
  auto second = co_await kelvo::testing::drain_items(s.events(), 100ms);
  items.push_back("second stream items: " + std::to_string(second.size()));
  co_return items;
}

TEST(AssemblyLive, TurnsBecomePartialsFinalsAndUtteranceEnds) {
  auto seen = std::make_shared<FrameLog>();
  // All of these go out after Terminate has been read. SpeechStarted yields no event, the broken
  // text yields an error item without ending the session, and Termination does end it, so the Turn
  // behind it must not show up.
  FakeWsServer server(service(seen, {{
      R"({"type":"Begin","id":"sess-1","expires_at":1700000000})",
      R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":false,"transcript":"hel","words":[{"text":"hel","start":120,"end":300}]})",
      R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":true,"transcript":"hello","end_of_turn_confidence":1,"words":[{"text":"hello","start":120,"end":980,"confidence":0.5,"word_is_final":true}]})",
      R"({"type":"Turn","turn_order":0,"turn_is_formatted":true,"end_of_turn":true,"transcript":"Hello."})",
      R"({"type":"SpeechStarted","timestamp":5})",
      "{broken",
      R"({"type":"Begin"})",
      R"({"type":"Termination","audio_duration_seconds":1.5})",
      R"({"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"never"})",
  }}));
  auto r = runner(config_for("http://127.0.0.1:9/v2/", server.url("/v3/ws")));
  auto items = run(stream_through(r, {"audio-1", "", "audio-2"}));
  ASSERT_TRUE(server.wait_for_finished(1));
  auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.target, "/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true");
  EXPECT_EQ(hs.header("authorization"), "aai-key");
  auto frames = seen->all();
  // Three pushes, a repeated finish and a late push leave just three frames: two of audio and a
  // single Terminate.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, "audio-1");
  EXPECT_FALSE(frames[0].text);
  EXPECT_EQ(frames[1].data, "audio-2");
  EXPECT_EQ(frames[2].data, R"({"type":"Terminate"})");

  // A turn marked as ended gives a final and then an utterance end, once for the plain text and
  // again for the formatted one. Times come from the words: 120 to 980 for "hello", and 0 for
  // "Hello.", which has none. Members stand in alphabetical order, which allows comparison as
  // text.
  std::vector<std::string> expected = {
      R"({"kind":"metadata","session_id":"sess-1"})",
      R"({"end_ms":300,"kind":"partial","start_ms":120,"text":"hel","words":[{"confidence":null,"end_ms":300,"start_ms":120,"text":"hel"}]})",
      R"({"kind":"final","segment":{"confidence":1.0,"end_ms":980,"speaker":null,"start_ms":120,"text":"hello","words":[{"confidence":0.5,"end_ms":980,"start_ms":120,"text":"hello"}]}})",
      R"({"at_ms":980,"kind":"utterance_end"})",
      R"({"kind":"final","segment":{"confidence":null,"end_ms":0,"speaker":null,"start_ms":0,"text":"Hello.","words":[]}})",
      R"({"at_ms":0,"kind":"utterance_end"})",
  };
  // Six expected events, the parse error and the second metadata make eight; the two lines added
  // by stream_through bring it to ten.
  ASSERT_EQ(items.size(), 10u) << ::testing::PrintToString(items);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(items[i], expected[i]) << i;
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is the parser's own wording.
  EXPECT_EQ(items[6].rfind("error: transport error: ws parse: ", 0), 0u) << items[6];
  EXPECT_EQ(items[7], R"({"kind":"metadata","session_id":null})");
  // The late push reports success although its audio is not among the frames, so success here does
  // not mean the audio was sent.
  EXPECT_EQ(items[8], "late push ok");
  EXPECT_EQ(items[9], "second stream items: 0");
}

// Puts the result of a push after close first and then whatever events remain, so a one-element
// result means that the event stream ended without an item.
Task<std::vector<std::string>> close_early(std::shared_ptr<AssemblyAiRunner> r) {
  auto session = co_await r->open_stream({});
  if (!session) co_return std::vector<std::string>{"open: " + session.error().display()};
  auto& s = **session;
  (void)co_await s.push_audio(Bytes::copy("only"));
  (void)co_await s.close();
  auto after = co_await s.push_audio(Bytes::copy("after"));
  std::vector<std::string> out{after ? "ok" : after.error().display()};
  auto rest = co_await kelvo::testing::drain_items(s.events());
  out.insert(out.end(), rest.begin(), rest.end());
  co_return out;
}

TEST(AssemblyLive, CloseSendsNoTerminate) {
  auto seen = std::make_shared<FrameLog>();
  FakeWsServer server(service(seen, {}));
  auto out = run(close_early(runner(config_for("http://127.0.0.1:9/v2/", server.url("/v3/ws")))));
  // After close a push fails, unlike one after finish, which still reports success.
  EXPECT_EQ(out, (std::vector<std::string>{"transport error: assemblyai: stream closed"}));
  ASSERT_TRUE(server.wait_for_finished(1));
  auto frames = seen->all();
  // Audio pushed before close is still delivered, but no Terminate follows it.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, "only");
}

// The finish is needed for an answer: the fake service holds back its messages and its close until
// it reads Terminate.
Task<std::vector<std::string>> finish_and_drain(std::shared_ptr<AssemblyAiRunner> r) {
  auto session = co_await r->open_stream({});
  if (!session) co_return std::vector<std::string>{"open: " + session.error().display()};
  (void)co_await (*session)->push_audio(Bytes::copy("audio"));
  (void)co_await (*session)->finish();
  co_return co_await kelvo::testing::drain_items((*session)->events());
}

TEST(AssemblyLive, FailuresOfTheServiceAreErrorItemsNotANormalEnd) {
  const std::string partial = R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":false,)"
                              R"("transcript":"hel","end_of_turn_confidence":0.1,"words":[],"language_code":"en"})";
  const std::string partial_item = R"({"end_ms":0,"kind":"partial","start_ms":0,"text":"hel","words":[]})";
  struct Case {
    ServiceEnding ending;
    std::vector<std::string> items;
  };
  // A close with 1000 ends the items without an error, even with no Termination before it. When an
  // Error message came first, its code and text win over those of the close: the one followed by
  // 3008 is still reported as 0. An error_code that is absent, null, text or as large as 70000
  // becomes 0, and an Error without text gets a fixed sentence.
  const Case cases[] = {
      {{{partial}, 1000, ""}, {partial_item}},
      {{{partial}, 0, ""}, {partial_item}},
      // The close codes of the service's reference: only 4001 is a refused key.
      {{{partial}, 4001, "Not Authorized"}, {partial_item, "error: authentication failed"}},
      {{{}, 3005, "Server error"}, {"error: backend rejected request (3005): Server error"}},
      {{{}, 4002, "Insufficient Funds"}, {"error: backend rejected request (4002): Insufficient Funds"}},
      // The reason text alone never makes a refused key.
      {{{}, 1008, "Not Authorized"}, {"error: backend rejected request (1008): Not Authorized"}},
      // An Error message and the close after it are one failure.
      {{{partial, R"({"type":"Error","error_code":3005,"error":"Internal server error","extra":[1]})"}, 3005, "Server error"},
       {partial_item, "error: backend rejected request (3005): Internal server error"}},
      {{{R"({"type":"Error","error_code":4001,"error":"Invalid API key"})"}, 4001, "Not Authorized"}, {"error: authentication failed"}},
      {{{R"({"type":"Error","error":"Session expired"})"}, 1000, ""}, {"error: backend rejected request (0): Session expired"}},
      {{{R"({"type":"Error","error_code":null,"error":"x"})"}, 3008, ""}, {"error: backend rejected request (0): x"}},
      {{{R"({"type":"Error","error_code":"4001","error":"code as text"})"}, 1000, ""},
       {"error: backend rejected request (0): code as text"}},
      {{{R"({"type":"Error","error_code":70000})"}, 1000, ""},
       {"error: backend rejected request (0): the service reported an error"}},
      // A warning stays a message without an event.
      {{{R"({"type":"Warning","warning_code":1,"warning":"slow down"})", partial}, 1000, ""}, {partial_item}},
  };
  for (const auto& c : cases) {
    FakeWsServer server(service(nullptr, c.ending));
    auto out = run(finish_and_drain(runner(config_for("http://127.0.0.1:9/v2/", server.url("/v3/ws")))));
    EXPECT_EQ(out, c.items) << c.ending.close_code << " " << c.ending.close_reason;
  }
}

TEST(AssemblyLive, AfterTerminationTheClientClosesWithAHandshake) {
  // Starts at -1, which is no close code, so a handler that never got that far is noticed. It is
  // declared before the server because the handler refers to it, and is atomic because the handler
  // writes it while the test's own code is running.
  std::atomic<int> client_close{-1};
  FakeWsServer server([&](WsPeer& peer) {
    // Skips the audio frames; only the text frame with Terminate ends the loop.
    while (auto f = peer.read()) {
      if (f->text && f->data == R"({"type":"Terminate"})") break;
    }
    peer.send_text(R"({"type":"Termination","audio_duration_seconds":1,"session_duration_seconds":2})");
    // Sent after Termination, so the empty result below also proves that the client drops it.
    peer.send_text(R"({"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"never"})");
    // The service waits for the client's close frame.
    while (peer.read()) {
    }
    client_close = peer.client_close_code();
  });
  auto out = run(finish_and_drain(runner(config_for("http://127.0.0.1:9/v2/", server.url("/v3/ws")))));
  EXPECT_EQ(out, std::vector<std::string>{});
  // The handler stores the close code as its last step, so the test must wait for it to finish
  // before loading the value. 1000 is the WebSocket code for a normal closure.
  ASSERT_TRUE(server.wait_for_finished(1));
  EXPECT_EQ(client_close.load(), 1000);
}

TEST(AssemblyLive, ReadingStreamingMessages) {
  struct Case {
    std::string_view text;
    // The index into the message variant: 0 Begin, 1 Turn, 2 Termination, 3 for a type without a
    // case of its own, 4 Error.
    std::optional<std::size_t> variant;  // none: invalid
  };
  // Types match by exact case, so "turn" falls under 3. A turn_order of 2147483648 is one past the
  // largest signed 32-bit value and is refused, while -1 is accepted. Unknown members are ignored,
  // and blanks may follow the object but other text may not. An Error needs no members besides its
  // type, yet an `error` that is not text makes it invalid.
  const Case cases[] = {
      {R"({"type":"Begin","id":"x","expires_at":5})", 0},
      {R"({"type":"Begin"})", 0},
      {R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":false,"transcript":""})", 1},
      {R"({"type":"Turn","turn_is_formatted":false,"end_of_turn":false,"transcript":""})", std::nullopt},
      {R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":null,"transcript":""})", std::nullopt},
      {R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":true,"transcript":"","words":[{"text":"a","start":120.5,"end":130}]})", std::nullopt},
      {R"({"type":"Turn","turn_order":2147483648,"turn_is_formatted":false,"end_of_turn":true,"transcript":""})", std::nullopt},
      {R"({"type":"Turn","turn_order":-1,"turn_is_formatted":false,"end_of_turn":true,"transcript":"","end_of_turn_confidence":null,"extra":{}})", 1},
      {R"({"type":"Termination"})", 2},
      {R"({"type":"SpeechStarted","timestamp":5})", 3},
      {R"({"type":"turn"})", 3},
      {R"({"id":"x"})", std::nullopt},
      {R"({"type":"Begin"} x)", std::nullopt},
      {R"({"type":"Begin"}  )", 0},
      {R"({"type":"Error","error_code":3005,"error":"e"})", 4},
      {R"({"type":"Error"})", 4},
      {R"({"type":"Error","error":5})", std::nullopt},
      {R"({"type":"Warning","warning_code":1,"warning":"w"})", 3},
  };
  for (const auto& c : cases) {
    auto m = read_streaming_message(c.text);
    if (!c.variant) {
      EXPECT_FALSE(m) << c.text;
      // A refused text has no message whose index could be compared.
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
    EXPECT_EQ(m->index(), *c.variant) << c.text;
  }
  EXPECT_NE(read_streaming_message(R"({"id":"x"})").error().to_string().find("missing field `type`"), std::string::npos);
  // The confidence is written as the integer 1 and must still be read as a float. std::get throws
  // if the message is not a Turn.
  auto conf = std::get<live::Turn>(*read_streaming_message(
      R"({"type":"Turn","turn_order":0,"turn_is_formatted":false,"end_of_turn":true,"transcript":"","end_of_turn_confidence":1})"));
  EXPECT_EQ(conf.end_of_turn_confidence, 1.0f);
}

TEST(AssemblyRunnerIdentity, KindsAndCapabilities) {
  auto r = runner(AssemblyAiConfig{});
  EXPECT_EQ(r->backend_kind().name(), "assemblyai");
  EXPECT_EQ(r->transport_kind(), stt_core::TransportKind::Hybrid);
  EXPECT_EQ(r->capabilities().diarization, stt_core::DiarizationSupport::NamedSpeakers);
  EXPECT_EQ(r->capabilities().max_concurrent_streams, 32);
  // Each wait is twice the last, capped at 5000ms: 250 gives 500, 4000 would give 8000 and is cut
  // to 5000, and 5000 stays there.
  EXPECT_EQ(next_poll_wait(250ms), 500ms);
  EXPECT_EQ(next_poll_wait(4000ms), 5000ms);
  EXPECT_EQ(next_poll_wait(5000ms), 5000ms);
}

}  // namespace
}  // namespace kelvo::stt_runtime_assemblyai
