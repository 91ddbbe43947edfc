/*
 * Runs the Deepgram runtime against fake servers: batch calls go to a FakeHttpServer that answers
 * from queued replies or a handler, live sessions to a FakeWsServer that plays a scripted ending.
 * Small helpers build a config around the fake's URL, create a runner and run its coroutine to the
 * end, so a test queues replies, makes a call and then checks the result and what the server
 * recorded. Replies must be queued before the call that uses them. A server keeps its whole
 * request history within a test, so later checks count or index from the first request. The query
 * builders, readers and converters are also called directly, without a server.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "runtime/time.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "speech_support/live_client.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_runtime_deepgram/runner.hpp"

namespace kelvo::stt_runtime_deepgram {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::FakeHttpServer;
using kelvo::testing::FakeWsServer;
using kelvo::testing::ServiceEnding;
using kelvo::testing::FrameLog;
using kelvo::testing::Reply;
using kelvo::testing::WsPeer;
using kelvo::testing::run;
using stt_core::AudioFormat;
using stt_core::Bytes;
using stt_core::SttError;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Batch tests set the REST base and open no stream, so the live address can keep its default; live
// tests set both and use the second. The retry policy is left at its default, so a test that needs
// other attempts or waits must replace `retry` itself.
DeepgramConfig config_for(const std::string& rest, const std::string& ws = "ws://127.0.0.1:9/v1/listen") {
  DeepgramConfig c;
  c.api_key = stt_remote_core::ApiKeySource::literal("dg-key");
  c.rest_base = rest;
  c.ws_base = ws;
  return c;
}

// The result of create is unwrapped at once, so the config must be one that create accepts. A
// missing API key passes here and shows up later, as the error of the call that needs the key.
std::shared_ptr<DeepgramRunner> runner(DeepgramConfig c) { return DeepgramRunner::create(std::move(c)).value(); }

stt_core::SttResult<stt_core::Transcript> transcribe(const DeepgramRunner& r, stt_core::AudioInput input, stt_core::TranscribeOptions o = {}) {
  return run(r.transcribe(std::move(input), std::move(o)));
}

// The bytes need not be real WAV: the content type comes from the stated format, and the data goes
// out as given.
stt_core::AudioInput wav_bytes(std::string data = "RIFF....WAVE") {
  return stt_core::audio_bytes(Bytes::adopt(std::move(data)), AudioFormat::of(AudioFormat::Kind::Wav));
}

// The first utterance has a speaker, a confidence and a punctuated word and the second has none of
// them, so one reply covers both the filled and the absent case.
constexpr std::string_view kReply = R"({
  "metadata": {"duration": 3.5, "model_info": {"x": 1}, "request_id": "r1"},
  "results": {
    "channels": [{"alternatives": [{"transcript": "hello there", "confidence": 0.9, "words": []}], "detected_language": "en"}],
    "utterances": [
      {"start": 0.5, "end": 1.25, "transcript": "hello", "confidence": 0.8, "speaker": 1, "id": "u1",
       "words": [{"word": "hello", "punctuated_word": "Hello,", "start": 0.5, "end": 1.25, "confidence": 0.7, "speaker": 1}]},
      {"start": 1.3, "end": 2, "transcript": "there", "words": [{"word": "there", "start": 1.3, "end": 2}]}
    ]
  }
})";

// ---- batch requests ------------------------------------------------------------------------

TEST(DeepgramBatch, TheQueryFollowsItsOrderAndSendsNoFalseValue) {
  struct Case {
    std::optional<std::string> config_language, tier;
    stt_core::TranscribeOptions options;
    Pairs query;
  };
  stt_core::TranscribeOptions defaults;
  stt_core::TranscribeOptions german;
  german.language = "de";
  stt_core::TranscribeOptions everything;
  everything.model = "enhanced";
  everything.diarize = true;
  everything.punctuation = false;
  everything.profanity_filter = true;
  // A language that is set but empty still counts as set: it beats the config's "fr", goes out as
  // an empty value and keeps detect_language out of the query.
  everything.language = "";
  // The pairs are compared as a list, so their order matters as well as their values. The language
  // in the options wins over the one in the config ("de" over "fr"), and detect_language appears
  // when neither is set. A switch that is off is left out instead of being sent as "false", which
  // is why the third case has no punctuate pair.
  const Case cases[] = {
      {std::nullopt, std::nullopt, defaults,
       {{"model", "nova-3"}, {"detect_language", "true"}, {"punctuate", "true"}, {"smart_format", "true"}, {"utterances", "true"}}},
      {std::string("fr"), std::nullopt, german,
       {{"model", "nova-3"}, {"language", "de"}, {"punctuate", "true"}, {"smart_format", "true"}, {"utterances", "true"}}},
      {std::string("fr"), std::string("base"), everything,
       {{"model", "enhanced"}, {"language", ""}, {"tier", "base"}, {"diarize", "true"}, {"profanity_filter", "true"},
        {"smart_format", "true"}, {"utterances", "true"}}},
  };
  for (const auto& c : cases) {
    DeepgramConfig cfg;
    cfg.language = c.config_language;
    cfg.tier = c.tier;
    EXPECT_EQ(batch_query(cfg, c.options), c.query);
  }
}

TEST(DeepgramBatch, OneRawPostWithTheTokenAndTheContentType) {
  FakeHttpServer server;
  server.push(Reply::json(200, std::string(kReply)));
  auto r = runner(config_for(server.url("/v1/")));
  // The explicit length of 5 keeps the leading zero byte; built from the literal alone, the string
  // would end before it and be empty.
  auto t = transcribe(*r, wav_bytes(std::string("\x00\x01wav", 5)));
  ASSERT_TRUE(t) << t.error().display();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/listen?model=nova-3&detect_language=true&punctuate=true&smart_format=true&utterances=true");
  EXPECT_EQ(req.header("authorization"), "Token dg-key");
  EXPECT_EQ(req.header("content-type"), "audio/wav");
  EXPECT_EQ(req.header("user-agent"), "kelvo-agents-stt/0.21.0");
  EXPECT_EQ(req.body, std::string("\x00\x01wav", 5));

  EXPECT_EQ(t->text, "hello there");
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->duration_secs, 3.5f);
  // The reply names no model, so this value comes from the model that was asked for.
  EXPECT_EQ(t->model_id, "nova-3");
  EXPECT_EQ(t->backend.name(), "deepgram");
  EXPECT_FALSE(t->cost_usd);
  ASSERT_EQ(t->segments.size(), 2u);
  // Times turn from seconds into milliseconds (0.5 becomes 500, 1.25 becomes 1250), and the
  // punctuated form "Hello," is taken over the plain "hello".
  EXPECT_EQ(t->segments[0], (stt_core::TranscriptSegment{"hello", 500, 1250, {{"Hello,", 500, 1250, 0.7f}}, stt_core::SpeakerTag{1, std::nullopt}, 0.8f}));
  // Without a punctuated form the plain word is used.
  EXPECT_EQ(t->segments[1].words.at(0).text, "there");
  EXPECT_FALSE(t->segments[1].speaker);
}

TEST(DeepgramBatch, ContentTypesByFileNameAndByStatedFormat) {
  struct FileCase {
    std::string name;
    std::string type;
  };
  // The extension is matched without regard to case, and a name with no known extension falls back
  // to audio/wav. ".mp3" has no extension at all, since its only dot is the first character.
  const FileCase files[] = {{"talk.MP3", "audio/mpeg"}, {"talk.ogg", "audio/ogg"}, {"talk.Flac", "audio/flac"},
                            {"talk.opus", "audio/opus"}, {"talk.webm", "audio/wav"}, {"talk.mp4", "audio/wav"},
                            {"talk", "audio/wav"},       {".mp3", "audio/wav"}};
  for (const auto& f : files) EXPECT_EQ(file_content_type(f.name), f.type) << f.name;
  struct FormatCase {
    AudioFormat format;
    std::string_view type;
  };
  // A stated format has its own mapping: Webm and Mp4 keep their types here, while the file names
  // talk.webm and talk.mp4 fall back to audio/wav.
  const FormatCase formats[] = {{AudioFormat::mulaw(8000), "audio/basic"},
                                {AudioFormat::pcm(16000, 1, stt_core::SampleFormat::I16), "audio/wav"},
                                {AudioFormat::of(AudioFormat::Kind::Webm), "audio/webm"},
                                {AudioFormat::of(AudioFormat::Kind::Mp4), "audio/mp4"},
                                {AudioFormat::of(AudioFormat::Kind::Aac), "audio/aac"}};
  for (const auto& f : formats) EXPECT_EQ(format_content_type(f.format), f.type) << f.format.name();
}

TEST(DeepgramBatch, RefusalsBeforeAnyRequest) {
  FakeHttpServer server;
  auto r = runner(config_for(server.url("/v1/")));
  auto pcm = transcribe(*r, stt_core::audio_pcm({0.0f}, 16000, 1));
  EXPECT_EQ(pcm.error().display(), "unsupported audio format: PCM input requires WAV-encoding via stt-audio::wav before deepgram batch");
  // The variable is removed first so that a key set in the developer's environment cannot satisfy
  // the lookup. The runner is still created, and the auth error comes from transcribe.
  DeepgramConfig no_key = config_for(server.url("/v1/"));
  ::unsetenv("DEEPGRAM_API_KEY");
  no_key.api_key = stt_remote_core::ApiKeySource::env("DEEPGRAM_API_KEY");
  EXPECT_EQ(transcribe(*runner(no_key), wav_bytes()).error(), SttError::auth());
  auto missing = transcribe(*r, stt_core::audio_file("/no/such/file.wav"));
  EXPECT_EQ(missing.error().kind(), stt_core::SttErrorKind::Io);
  // One count for all three refusals: unsupported input, missing key and unreadable file each end
  // the call before a request is sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(DeepgramBatch, StatusesAndRetries) {
  FakeHttpServer server;
  auto cfg = config_for(server.url("/v1/"));
  auto r = runner(cfg);
  server.push(Reply::text(401, "bad key"));
  EXPECT_EQ(transcribe(*r, wav_bytes()).error(), SttError::auth());
  // A 401 is final: a retry would have raised the count above one.
  EXPECT_EQ(server.request_count(), 1u);

  // The numbered bodies show which attempt the returned error belongs to: "busy 3" is the last
  // one.
  for (int i = 1; i <= 3; ++i) server.push(Reply::text(503, "busy " + std::to_string(i)));
  EXPECT_EQ(transcribe(*r, wav_bytes()).error(), SttError::backend(503, "busy 3"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Index 0 is the 401 from before, so the three 503 attempts are 1 to 3. The default policy waits
  // at least 250 ms before the second attempt and twice that before the third.
  EXPECT_GE(reqs[2].arrived - reqs[1].arrived, 250ms);
  EXPECT_GE(reqs[3].arrived - reqs[2].arrived, 500ms);

  server.push(Reply::text(429, "slow").with("Retry-After", "2"));
  server.push(Reply::json(200, "{}"));
  DeepgramConfig quick = cfg;
  // The third value is the number of attempts, so this policy uses up exactly the two replies
  // queued above.
  quick.retry = stt_remote_core::RetryPolicy{0, 0, 2, 2.0f};
  auto two = transcribe(*runner(quick), wav_bytes());
  ASSERT_TRUE(two) << two.error().display();
  reqs = server.requests();
  // Four requests came before, so this pair is 4 and 5. Retry-After counts seconds: "2" must hold
  // the second attempt back for 2000 ms.
  EXPECT_GE(reqs[5].arrived - reqs[4].arrived, 2000ms);

  // One 429 carries a date instead of a number of seconds and the other has no Retry-After; the
  // call must end with 1000 ms and not with a time worked out from the date.
  server.push(Reply::text(429, "").with("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"));
  server.push(Reply::text(429, ""));
  EXPECT_EQ(transcribe(*runner(quick), wav_bytes()).error(), SttError::rate_limited(1000));
}

TEST(DeepgramBatch, ASuccessThatIsNotAListenResponseIsRetriedAsAParseFailure) {
  FakeHttpServer server;
  // An unreadable 200 is reported as a Transport error and uses up attempts like a failed one, so
  // three replies are needed for the three attempts.
  for (int i = 0; i < 3; ++i) server.push(Reply::text(200, "not json"));
  auto cfg = config_for(server.url("/v1/"));
  cfg.retry = stt_remote_core::RetryPolicy{0, 0, 3, 2.0f};
  auto t = transcribe(*runner(cfg), wav_bytes());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), stt_core::SttErrorKind::Transport);
  // Finding the prefix at position 0 means "starts with"; the parser's own wording after it is
  // left open.
  EXPECT_EQ(t.error().message().rfind("deepgram parse: ", 0), 0u) << t.error().message();
  EXPECT_EQ(server.request_count(), 3u);
  // A speaker past 255 does not parse either.
  server.push(Reply::json(200, R"({"results":{"channels":[],"utterances":[{"start":0,"end":1,"transcript":"x","speaker":256}]}})"));
  // One attempt is enough here because one reply is queued. Each runner gets its own copy of the
  // config, so changing `cfg` between calls affects just the next runner.
  cfg.retry.max_attempts = 1;
  EXPECT_EQ(transcribe(*runner(cfg), wav_bytes()).error().message().rfind("deepgram parse: ", 0), 0u);
}

TEST(DeepgramBatch, RepliesAreReadOnlyAsFarAsTheirBounds) {
  FakeHttpServer server;
  auto cfg = config_for(server.url("/v1/"));
  cfg.retry = stt_remote_core::RetryPolicy{0, 0, 3, 2.0f};
  // An error body is cut at its bound, and a 5xx is still retried.
  for (int i = 0; i < 3; ++i) server.push(Reply::text(503, std::string(1 << 20, 'b')));
  // The body sent is 1 << 20 = 1048576 bytes, and the error must hold exactly the first
  // kMaxErrorBodyBytes of them.
  EXPECT_EQ(transcribe(*runner(cfg), wav_bytes()).error(),
            SttError::backend(503, std::string(stt_remote_core::kMaxErrorBodyBytes, 'b')));
  EXPECT_EQ(server.request_count(), 3u);
  // A success past the body bound is unreadable, and retried as such.
  Reply huge = Reply::json(200, "{}").with("Content-Length", "1073741824");
  // The header announces 1073741824 bytes, four times the bound of 268435456, but the body is just
  // "{}". The connection has to close after it, as a client still counting bytes would take the
  // next reply for the rest of this body.
  huge.close_after = true;
  for (int i = 0; i < 3; ++i) server.push(huge);
  EXPECT_EQ(transcribe(*runner(cfg), wav_bytes()).error(),
            SttError::transport("deepgram parse: the response body is larger than 268435456 bytes"));
  // Three attempts for the 503s and three for the oversized successes.
  EXPECT_EQ(server.request_count(), 6u);
}

TEST(DeepgramBatch, ARetryAfterPastTheClocksRangeIsWaitedNotSkipped) {
  FakeHttpServer server;
  auto r = runner(config_for(server.url("/v1/")));
  // Ten billion seconds do not fit a signed 64-bit count of nanoseconds (10^19 against about 9.22
  // * 10^18), and the second value is the largest unsigned 64-bit number. Either could wrap into a
  // short or negative wait.
  for (std::string secs : {"10000000000", "18446744073709551615"}) {
    server.push(Reply::text(429, "").with("Retry-After", secs));
    const std::size_t before = server.request_count();
    // An empty result means the call was still waiting when the time ran out. 400 ms is longer
    // than the 250 ms that the default policy waits before a second attempt, so falling back to
    // that wait would also show up as an extra request.
    auto waited = run(runtime::timeout(400ms, r->transcribe(wav_bytes(), {})));
    EXPECT_FALSE(waited) << secs;
    // Once it came again a millisecond later (and met a 404).
    EXPECT_EQ(server.request_count(), before + 1) << secs;
  }
}

TEST(DeepgramBatch, AFileIsReadOnceForAllAttempts) {
  const fs::path path = fs::temp_directory_path() / "kelvo-dg-once.mp3";
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are written
  // and the file is closed before the runner opens it.
  std::ofstream(path, std::ios::binary) << "ID3 audio bytes";
  // The file vanishes while the first request is being answered. If the runner opened it again for
  // the retry, the call would end in an Io error instead of the second 500. Removing it again on
  // the second request does nothing, and no other cleanup is needed.
  FakeHttpServer server([path](const kelvo::testing::HttpExchange&) {
    fs::remove(path);  // gone before the second attempt
    return Reply::text(500, "again");
  });
  auto cfg = config_for(server.url("/v1/"));
  cfg.retry = stt_remote_core::RetryPolicy{0, 0, 2, 2.0f};
  EXPECT_EQ(transcribe(*runner(cfg), stt_core::audio_file(path)).error(), SttError::backend(500, "again"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second attempt must repeat the full body and the type from the file name, though the file
  // is gone by then.
  EXPECT_EQ(reqs[1].body, "ID3 audio bytes");
  EXPECT_EQ(reqs[1].header("content-type"), "audio/mpeg");
}

TEST(DeepgramRecords, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: reads
  };
  // Absent and null are not the same for each field: utterances may be null, while words may be
  // absent but not null. A number written as a string or a fractional speaker is a wrong type, a
  // negative speaker a wrong value. Unknown members are skipped, but a repeated known one or text
  // after the object fails.
  const Case cases[] = {
      {"{}", ""},
      {R"({"results":{}})", "missing field `channels`"},
      {R"({"results":{"channels":[{}]}})", "missing field `alternatives`"},
      {R"({"results":{"channels":[{"alternatives":[{}]}]}})", "missing field `transcript`"},
      {R"({"results":{"channels":[],"utterances":null}})", ""},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"t","words":null}]}]}})", "invalid type"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"t"}]}]}})", ""},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"t","words":[{"word":"w","start":"2","end":3}]}]}]}})", "invalid type"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"t","words":[{"word":"w","start":2,"end":3,"speaker":-1}]}]}]}})", "invalid value"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"t","words":[{"word":"w","start":2,"end":3,"speaker":1.5}]}]}]}})", "invalid type"},
      {R"({"results":{"channels":[],"channels":[]}})", "duplicate field `channels`"},
      {R"({"results":{"channels":[{"alternatives":[],"index":0}],"extra":{"deep":[1]}}})", ""},
      {R"({} trailing)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_listen_response(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << c.text;
      // The message is searched for the phrase, so a position or other detail around it does not
      // matter.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  // Whole numbers are accepted for times, and a null punctuated_word reads as absent.
  auto word = read_listen_response(R"({"results":{"channels":[{"alternatives":[{"transcript":"t","words":[{"word":"w","start":2,"end":3,"speaker":1,"punctuated_word":null}]}]}]}})");
  ASSERT_TRUE(word);
  const DgWord& w = word->results->channels[0].alternatives[0].words[0];
  EXPECT_EQ(w.start, 2.0f);
  EXPECT_EQ(w.speaker, 1);
  EXPECT_FALSE(w.punctuated_word);
  // An empty object gives an empty transcript and not an error, which is why "{}" can serve as a
  // successful reply in the retry tests.
  auto bare = transcript_from(*read_listen_response("{}"), "nova-3");
  EXPECT_EQ(bare.text, "");
  EXPECT_FALSE(bare.language);
  EXPECT_TRUE(bare.segments.empty());
}

// ---- live sessions -------------------------------------------------------------------------

TEST(DeepgramLive, TheLiveQueryByOptionsAndFormat) {
  struct Case {
    stt_core::StreamOptions options;
    Pairs tail;  // after model and the language pair
  };
  // These pairs are expected in each case and in this order, with the encoding pairs after them.
  const Pairs common = {{"smart_format", "true"}, {"interim_results", "true"}, {"utterance_end_ms", "1000"}, {"vad_events", "true"}};
  auto with = [&](Pairs extra) {
    Pairs p = common;
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  };
  auto fmt = [](AudioFormat f) {
    stt_core::StreamOptions o;
    o.format = f;
    return o;
  };
  // Without a format no encoding is sent. Ogg and Mp3 go out without a sample rate, while Wav and
  // Aac are announced as linear16 at 16000.
  const Case cases[] = {
      {{}, with({})},
      {fmt(AudioFormat::of(AudioFormat::Kind::Wav)), with({{"encoding", "linear16"}, {"sample_rate", "16000"}})},
      {fmt(AudioFormat::pcm(8000, 1, stt_core::SampleFormat::I16)), with({{"encoding", "linear16"}, {"sample_rate", "8000"}})},
      {fmt(AudioFormat::mulaw(8000)), with({{"encoding", "mulaw"}, {"sample_rate", "8000"}})},
      {fmt(AudioFormat::of(AudioFormat::Kind::Ogg)), with({{"encoding", "ogg-opus"}})},
      {fmt(AudioFormat::of(AudioFormat::Kind::Mp3)), with({{"encoding", "mp3"}})},
      {fmt(AudioFormat::of(AudioFormat::Kind::Aac)), with({{"encoding", "linear16"}, {"sample_rate", "16000"}})},
  };
  for (const auto& c : cases) {
    Pairs q = live_query(DeepgramConfig{}, c.options);
    Pairs expected = {{"model", "nova-3"}, {"detect_language", "true"}};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(q, expected);
  }
  DeepgramConfig fr;
  fr.language = "fr";
  stt_core::StreamOptions de;
  de.language = "de";
  de.diarize = true;
  Pairs q = live_query(fr, de);
  // Index 0 is the model, so the language comes second, and the stream's "de" wins over the
  // config's "fr". Diarize follows directly, ahead of the common pairs.
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"language", "de"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"diarize", "true"}));
}

// Reads until CloseStream (or the end), then answers as `ending` says.
FakeWsServer::Session scripted(std::shared_ptr<FrameLog> seen, ServiceEnding ending) {
  // Tests that do not look at the client's frames pass a null `seen`.
  return kelvo::testing::ending_at(R"({"type":"CloseStream"})", std::move(seen), std::move(ending));
}

// Both lists hold events as JSON text and failures as "error: ..." lines, so one comparison covers
// content and order. The second list comes from a second events() call on the same session.
struct LiveRun {
  std::vector<std::string> items;
  std::vector<std::string> second_stream;
};

// The parameters are taken by value because the coroutine suspends: references to a caller's
// temporaries could dangle by the time it resumes. A failed open becomes a single "open: ..."
// item, so the caller's comparison of items shows it.
Task<LiveRun> live_run(std::shared_ptr<DeepgramRunner> r, stt_core::StreamOptions o, std::vector<std::string> pushes, bool finish_twice) {
  auto session = co_await r->open_stream(std::move(o));
  if (!session) co_return LiveRun{{"open: " + session.error().display()}, {}};
  auto& s = **session;
  auto events = s.events();
  auto second = s.events();
  // Push results are dropped; a service that ends the connection early is seen through the items.
  for (auto& p : pushes) (void)co_await s.push_audio(Bytes::adopt(std::move(p)));
  (void)co_await s.finish();
  if (finish_twice) (void)co_await s.finish();
  LiveRun out;
  out.items = co_await kelvo::testing::drain_items(std::move(events));
  // The second stream gets a limit of 100 ms, so the test goes on even if that stream never ends.
  out.second_stream = co_await kelvo::testing::drain_items(std::move(second), 100ms);
  co_return out;
}

TEST(DeepgramLive, AudioGoesOutAsFramesAndResultsComeBackAsEvents) {
  auto seen = std::make_shared<FrameLog>();
  const std::vector<std::string> replies = {
      R"({"type":"Metadata","request_id":"req-1","model_info":{"name":"nova"},"extra":true})",
      R"({"type":"SpeechStarted","timestamp":0.1})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"hel","words":[{"word":"hel","start":0.1,"end":0.2}]}]},"start":0,"duration":0.5})",
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"a b c d","confidence":0.9,"words":[)"
      R"({"word":"a","start":1.2345,"end":1.3,"speaker":0},{"word":"b","start":1.4,"end":1.5,"speaker":0},)"
      R"({"word":"c","start":1.6,"end":1.7,"speaker":1},{"word":"d","punctuated_word":"D.","start":1.8,"end":1.9,"speaker":0}]}]},"start":1,"duration":1})",
      "not json",
      R"({"type":"UtteranceEnd","last_word_end":null})",
      R"({"type":"UtteranceEnd","last_word_end":2.5})",
      R"({"type":"Warning","anything":[1,2]})",
      R"({"type":"results"})",
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[]},"start":3,"duration":1})",
  };
  FakeWsServer server(scripted(seen, {replies}));
  // The address already has a query, so the runner's pairs must be joined to it with "&" and leave
  // "tag=1" in front.
  auto r = runner(config_for("http://127.0.0.1:9/v1/", server.url("/v1/listen?tag=1")));
  stt_core::StreamOptions o;
  o.format = AudioFormat::pcm(16000, 1, stt_core::SampleFormat::I16);
  auto out = run(live_run(r, o, {"chunk-1", "", "chunk-2"}, true));
  // Waits until the server is done with the connection, so that the handshake and frames read
  // below are complete.
  ASSERT_TRUE(server.wait_for_finished(1));
  auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.target, "/v1/listen?tag=1&model=nova-3&detect_language=true&smart_format=true&interim_results=true&utterance_end_ms=1000&vad_events=true&encoding=linear16&sample_rate=16000");
  EXPECT_EQ(hs.header("authorization"), "Token dg-key");
  auto frames = seen->all();
  ASSERT_EQ(frames.size(), 3u);  // the empty push sends nothing, a second finish nothing more
  EXPECT_FALSE(frames[0].text);
  EXPECT_EQ(frames[0].data, "chunk-1");
  EXPECT_EQ(frames[1].data, "chunk-2");
  EXPECT_TRUE(frames[2].text);

  // The final result's words have the speakers 0, 0, 1, 0. A turn is sent for the first word and
  // at each change, so "a", "c" and "d" give one and "b" does not. The turns come before the final
  // event, and 1.2345 s is cut to 1234 ms, not rounded up.
  std::vector<std::string> expected = {
      R"({"kind":"metadata","model_info":{"name":"nova"},"request_id":"req-1"})",
      R"({"end_ms":500,"kind":"partial","start_ms":0,"text":"hel","words":[{"confidence":null,"end_ms":200,"start_ms":100,"text":"hel"}]})",
      R"({"at_ms":1234,"kind":"speaker_turn","speaker":{"id":0,"label":null}})",
      R"({"at_ms":1600,"kind":"speaker_turn","speaker":{"id":1,"label":null}})",
      R"({"at_ms":1800,"kind":"speaker_turn","speaker":{"id":0,"label":null}})",
  };
  // Stops the test here if items are missing, since the checks below index up to 8. Ten replies
  // give nine items: the final result gives four, while SpeechStarted, Warning, the lower-case
  // "results" and the result without alternatives give none.
  ASSERT_GE(out.items.size(), 9u) << ::testing::PrintToString(out.items);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out.items[i], expected[i]) << i;
  EXPECT_NE(out.items[5].find(R"("kind":"final")"), std::string::npos);
  EXPECT_NE(out.items[5].find(R"("speaker":{"id":0,"label":null})"), std::string::npos);
  EXPECT_NE(out.items[5].find(R"("text":"D.")"), std::string::npos);
  // The end is start plus duration, (1 + 1) s = 2000 ms, and not the end of the last word at 1900
  // ms.
  EXPECT_NE(out.items[5].find(R"("end_ms":2000,)"), std::string::npos);
  // A message that cannot be read becomes one error item and the session goes on: the utterance
  // ends sent after it still arrive.
  EXPECT_EQ(out.items[6].rfind("error: transport error: ws parse: ", 0), 0u) << out.items[6];
  // A null last_word_end is reported as time 0.
  EXPECT_EQ(out.items[7], R"({"at_ms":0,"kind":"utterance_end"})");
  EXPECT_EQ(out.items[8], R"({"at_ms":2500,"kind":"utterance_end"})");
  EXPECT_EQ(out.items.size(), 9u) << ::testing::PrintToString(out.items);
  // The first events() call gets the events; a second one yields nothing.
  EXPECT_TRUE(out.second_stream.empty());
}

TEST(DeepgramLive, FailuresOfTheServiceAreErrorItemsNotANormalEnd) {
  const std::string partial = R"({"type":"Results","channel":{"alternatives":[{"transcript":"hel"}]},"start":0,"duration":0.5})";
  // The alternative has no words member, which gives an empty list.
  const std::string partial_item = R"({"end_ms":500,"kind":"partial","start_ms":0,"text":"hel","words":[]})";
  const std::string undecodable =
      "DATA-0000 The payload cannot be decoded as audio. It is either not audio data or is a codec unsupported by Deepgram.";
  struct Case {
    ServiceEnding ending;
    std::vector<std::string> items;
  };
  // Close codes 1000 and 0 add nothing, while 1008 and 1011 add an error with the code and reason.
  // An Error message is reported with code 0 whatever the close code is, and its text is the
  // description, else the variant, else a fixed sentence.
  const Case cases[] = {
      {{{partial}, 1000, ""}, {partial_item}},
      {{{partial}, 0, ""}, {partial_item}},
      {{{partial}, 1008, undecodable}, {partial_item, "error: backend rejected request (1008): " + undecodable}},
      {{{}, 1011, "NET-0001 No audio received within the timeout window."},
       {"error: backend rejected request (1011): NET-0001 No audio received within the timeout window."}},
      // An Error message (with members the reader does not list) and the close after it are
      // one failure.
      {{{partial, R"({"type":"Error","variant":"SchemaError","description":"Invalid JSON.","message":"{bad","request_id":"r-1"})"},
        1011, "NET-0000"},
       {partial_item, "error: backend rejected request (0): Invalid JSON."}},
      {{{R"({"type":"Error","code":"DATA-0000","description":"Bad audio.","variant":null})"}, 1008, undecodable},
       {"error: backend rejected request (0): Bad audio."}},
      {{{R"({"type":"Error","variant":"InternalError"})"}, 1000, ""}, {"error: backend rejected request (0): InternalError"}},
      {{{R"({"type":"Error"})"}, 1000, ""}, {"error: backend rejected request (0): the service reported an error"}},
      // A warning stays a message without an event.
      {{{R"({"type":"Warning","description":"Model deprecated.","code":"W-0001"})", partial}, 1000, ""}, {partial_item}},
  };
  for (const auto& c : cases) {
    // The ending is fixed when the server is built, so each case gets its own.
    FakeWsServer server(scripted(nullptr, c.ending));
    auto out = run(live_run(runner(config_for("http://127.0.0.1:9/v1/", server.url("/v1/listen"))), {}, {"audio"}, false));
    EXPECT_EQ(out.items, c.items) << c.ending.close_code << " " << c.ending.close_reason;
  }
}

TEST(DeepgramLive, ARefusedUpgradeNamesTheStatusAndTheServicesReason) {
  FakeWsServer::Options refusing;
  refusing.refuse_status = 401;
  refusing.refuse_headers = {{"dg-error", "Invalid credentials."}};
  FakeWsServer server(scripted(nullptr, {}), refusing);
  auto out = run(runner(config_for("http://127.0.0.1:9/v1/", server.url("/v1/listen")))->open_stream({}));
  ASSERT_FALSE(out);
  // The failure is the result of open_stream itself, not an item of a session. Unlike a 401 in
  // batch mode, which becomes an auth error, a refused upgrade is a transport error that keeps the
  // status and the dg-error header.
  EXPECT_EQ(out.error().display(),
            "transport error: ws connect: The WebSocket handshake was declined by the remote peer (HTTP 401 Unauthorized, "
            "dg-error: Invalid credentials.)");
}

TEST(DeepgramLive, WordsWithTheSameStartTakeTheFirstOnesSpeaker) {
  auto events = events_from(*read_live_message(
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"x y","words":[)"
      R"({"word":"x","start":1,"end":1.1,"speaker":2},{"word":"y","start":1,"end":1.2,"speaker":3}]}]},"start":1,"duration":1})"));
  // Two words of different speakers start at 1 s, yet there is one turn, for speaker 2, followed
  // by the final event. Speaker 3 gets no turn of its own at the same instant.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<stt_core::stream_events::SpeakerTurn>(events[0]).speaker.id, 2);
  EXPECT_EQ(std::get<stt_core::stream_events::Final>(events[1]).segment.speaker, (stt_core::SpeakerTag{2, std::nullopt}));
  auto silent = events_from(*read_live_message(
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"","words":[]}]},"start":0,"duration":0})"));
  // Without words there is no one to name: the final event comes alone and has no speaker.
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_FALSE(std::get<stt_core::stream_events::Final>(silent[0]).segment.speaker);
  auto bad = read_live_message(R"({"type":"Results","channel":{"alternatives":[]},"duration":1})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("missing field `start`"), std::string::npos);
  // A message without a type is an error, whereas an unknown type such as Warning reads and gives
  // no event.
  EXPECT_FALSE(read_live_message(R"({"channel":{}})"));
  EXPECT_TRUE(std::holds_alternative<live::Metadata>(*read_live_message(R"({"type":"Metadata"})")));
}

// Records the outcome of a push before and after close, then adds whatever the event stream still
// holds. An error item or late event would show up as an extra entry.
Task<std::vector<std::string>> close_then_push(std::shared_ptr<DeepgramRunner> r) {
  auto session = co_await r->open_stream({});
  if (!session) co_return std::vector<std::string>{session.error().display()};
  auto& s = **session;
  std::vector<std::string> out;
  auto push = co_await s.push_audio(Bytes::copy("before"));
  out.push_back(push ? "ok" : push.error().display());
  (void)co_await s.close();
  (void)co_await s.finish();  // after close: sends nothing
  // The refusal comes from the closed session: the server's log must hold no "after" frame.
  auto late = co_await s.push_audio(Bytes::copy("after"));
  out.push_back(late ? "ok" : late.error().display());
  auto rest = co_await kelvo::testing::drain_items(s.events());
  out.insert(out.end(), rest.begin(), rest.end());
  co_return out;
}

TEST(DeepgramLive, CloseEndsTheAudioWithoutCloseStream) {
  auto seen = std::make_shared<FrameLog>();
  FakeWsServer server(scripted(seen, {}));
  auto r = runner(config_for("http://127.0.0.1:9/v1/", server.url("/v1/listen")));
  auto out = run(close_then_push(r));
  EXPECT_EQ(out, (std::vector<std::string>{"ok", "transport error: deepgram: stream closed"}));
  ASSERT_TRUE(server.wait_for_finished(1));
  auto frames = seen->all();
  // One frame means that neither close nor the finish after it sent a CloseStream message.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, "before");
}

TEST(DeepgramLive, ConnectionFailuresAndKeysWithLineBreaks) {
  FakeWsServer server(scripted(nullptr, {}));
  DeepgramConfig cfg = config_for("http://127.0.0.1:9/v1/", server.url("/v1/listen"));
  ::setenv("KELVO_DG_TEST_KEY", "key\n", 1);
  cfg.api_key = stt_remote_core::ApiKeySource::env("KELVO_DG_TEST_KEY");
  // A line break cannot stand in a header value, so the open fails before it connects. The message
  // names the header but leaves out the key.
  auto bad = run(runner(cfg)->open_stream({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "transport error: ws header value Authorization: failed to parse header value");
  EXPECT_EQ(server.connection_count(), 0u);
  ::unsetenv("KELVO_DG_TEST_KEY");
  // The key source was created while the variable was set, but looks it up when the key is needed:
  // with the variable gone, the same config gives an auth error.
  EXPECT_EQ(run(runner(cfg)->open_stream({})).error(), SttError::auth());
}

TEST(DeepgramLive, OverTlsWithAPrivateAuthority) {
  auto cert = kelvo::testing::TestCertificate::make();
  auto seen = std::make_shared<FrameLog>();
  FakeWsServer server(scripted(seen, {{R"({"type":"UtteranceEnd","last_word_end":1})"}}), {cert, std::nullopt});
  DeepgramConfig cfg = config_for("http://127.0.0.1:9/v1/", server.url("/v1/listen"));
  // The server's certificate comes from an authority made for this test, so the client has to be
  // given that authority as a root to accept the connection.
  cfg.tls_roots_pem = cert.ca_pem;
  auto out = run(live_run(runner(cfg), {}, {"secure audio"}, false));
  EXPECT_EQ(out.items, (std::vector<std::string>{R"({"at_ms":1000,"kind":"utterance_end"})"}));
  EXPECT_EQ(seen->all().at(0).data, "secure audio");
}

TEST(DeepgramRunnerIdentity, KindsAndCapabilities) {
  // A default config is enough to create a runner and ask for its identity; no key is needed for
  // that.
  auto r = runner(DeepgramConfig{});
  EXPECT_EQ(r->backend_kind().name(), "deepgram");
  EXPECT_EQ(r->transport_kind(), stt_core::TransportKind::Hybrid);
  const auto j = stt_core::to_json(r->capabilities());
  EXPECT_EQ(j["languages"]["codes"].size(), 34u);
  // Compared as text, so the order of the formats counts as well as their content.
  EXPECT_EQ(json::dump(j["supported_audio_formats"]),
            R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"flac"},{"kind":"ogg"},{"kind":"opus"},{"kind":"mulaw","sample_rate":8000}])");
  // The cost is kept as a float, so the expected value takes the same path: 0.0043f widened to
  // double differs from the double 0.0043.
  EXPECT_EQ(j["cost_per_audio_min_usd"].get<double>(), static_cast<double>(0.0043f));
  EXPECT_EQ(r->config().ws_base, "wss://api.deepgram.com/v1/listen");
}

}  // namespace
}  // namespace kelvo::stt_runtime_deepgram
