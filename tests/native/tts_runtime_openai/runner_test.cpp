// The OpenAI speech backend against a loopback stand-in of the service: exact bodies and
// headers, the response-format rules, retries of batch synthesis, streamed chunks, TLS.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_openai/runner.hpp"
#include "tts_support/drain.hpp"

namespace kelvo::tts_runtime_openai {
namespace {

using namespace tts_core;
using stt_core::AudioFormat;
using stt_core::SttErrorKind;
using testing::FakeHttpServer;
using testing::HttpExchange;
using testing::Reply;
using testing::run;
using namespace std::chrono_literals;

// Points the default configuration at the loopback server with a literal key, so tests need no
// environment variable. The base keeps its trailing slash, and the path is joined to it: "/v1/"
// gives the target "/v1/audio/speech" checked further down.
OpenAiTtsConfig config_for(const FakeHttpServer& server) {
  OpenAiTtsConfig c = OpenAiTtsConfig::defaults();
  c.base_url = server.url("/v1/");
  c.api_key = stt_remote_core::ApiKeySource::literal("sk-test");
  // Only the first backoff is shortened, so that retried requests do not slow the tests. The
  // number of attempts stays that of the default policy, and the retry test counts on it.
  c.retry.initial_backoff_ms = 1;
  return c;
}

// The Content-Type is audio/mpeg whatever format a test asked for. The cases that expect PCM or
// Opus back therefore also show that the reported format is not taken from this header.
Reply audio(std::string bytes) {
  Reply r;
  r.headers = {{"Content-Type", "audio/mpeg"}};
  r.body = std::move(bytes);
  return r;
}

// Builds a plain text request for a library voice. The voice is the last parameter so that a test
// can pass an empty one and see it go through unchanged.
SynthesisRequest speak(std::string text, SynthesisOptions options = {}, std::string voice = "alloy") {
  return requests::Text{std::move(text), voice_library(std::move(voice)), std::move(options)};
}

TEST(OpenAiTtsConfig, DefaultsAreTheBuiltInOnes) {
  OpenAiTtsConfig c = OpenAiTtsConfig::defaults();
  EXPECT_EQ(c.base_url, "https://api.openai.com/v1/");
  EXPECT_EQ(c.model, "tts-1");
  EXPECT_EQ(c.voice, "alloy");
  EXPECT_EQ(c.response_format, "mp3");
  EXPECT_EQ(c.organization, std::nullopt);
  EXPECT_EQ(c.speed, std::nullopt);
  // With the Env kind, held() is the name of the variable and not a key, so this check passes
  // whether or not the variable is set.
  EXPECT_EQ(c.api_key.kind(), stt_remote_core::ApiKeySource::Kind::Env);
  EXPECT_EQ(c.api_key.held(), "OPENAI_API_KEY");
  EXPECT_EQ(c.timeouts.request_timeout_secs, 120u);
  EXPECT_EQ(c.timeouts.connect_timeout_secs, 10u);
  EXPECT_EQ(c.timeouts.read_timeout_secs, 60u);
  EXPECT_EQ(c.retry, stt_remote_core::RetryPolicy{});
}

// Checks both directions of the mapping: from the requested audio format to the text sent to the
// service, and from that text to the format reported to the caller.
TEST(OpenAiTtsFormats, RequestFormatsAndResponseFormatsMapAsTheirTablesSay) {
  const AudioFormat pcm24 = AudioFormat::pcm(24000, 1, stt_core::SampleFormat::I16);
  // The configured text is used only when the request names no format. A format without an entry
  // of its own, such as Ogg or mu-law, becomes "mp3" and does not fall back to the configuration.
  // PCM gives "pcm" whatever its rate, channels and sample type: 8000 Hz stereo F32 is sent the
  // same way as any other.
  const std::vector<std::pair<std::optional<AudioFormat>, std::string>> sent = {
      {std::nullopt, "configured"},
      {AudioFormat::pcm(8000, 2, stt_core::SampleFormat::F32), "pcm"},
      {AudioFormat::of(AudioFormat::Kind::Wav), "wav"},
      {AudioFormat::of(AudioFormat::Kind::Flac), "flac"},
      {AudioFormat::of(AudioFormat::Kind::Opus), "opus"},
      {AudioFormat::of(AudioFormat::Kind::Aac), "aac"},
      {AudioFormat::of(AudioFormat::Kind::Mp3), "mp3"},
      {AudioFormat::of(AudioFormat::Kind::Ogg), "mp3"},
      {AudioFormat::of(AudioFormat::Kind::Webm), "mp3"},
      {AudioFormat::of(AudioFormat::Kind::Mp4), "mp3"},
      {AudioFormat::mulaw(8000), "mp3"},
  };
  for (const auto& [requested, want] : sent) EXPECT_EQ(response_format_for(requested, "configured"), want);

  // The text is matched exactly, so "Opus" with a capital and "pcm " with a trailing space both
  // count as unknown and are reported as MP3. "pcm" has one fixed meaning, 24000 Hz mono I16,
  // because the text itself carries no rate.
  const std::vector<std::pair<std::string, AudioFormat>> reported = {
      {"pcm", pcm24},
      {"wav", AudioFormat::of(AudioFormat::Kind::Wav)},
      {"aac", AudioFormat::of(AudioFormat::Kind::Aac)},
      {"opus", AudioFormat::of(AudioFormat::Kind::Opus)},
      {"flac", AudioFormat::of(AudioFormat::Kind::Flac)},
      {"mp3", AudioFormat::of(AudioFormat::Kind::Mp3)},
      {"Opus", AudioFormat::of(AudioFormat::Kind::Mp3)},
      {"ogg", AudioFormat::of(AudioFormat::Kind::Mp3)},
      {"", AudioFormat::of(AudioFormat::Kind::Mp3)},
      {"pcm ", AudioFormat::of(AudioFormat::Kind::Mp3)},
  };
  for (const auto& [text, want] : reported) EXPECT_EQ(openai_speech_format(text), want) << text;
}

TEST(OpenAiTtsBody, MembersInOrderWithAbsentOptionalsLeftOut) {
  // An absent optional leaves its member out, while a present but empty one is written:
  // instructions "" stays in the body. The speed is printed as the shortest text of the float, so
  // 1.1f gives 1.1 and not the digits of its widened double. NaN has no JSON number and is written
  // as null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {speech_body("tts-1", "hi", "alloy", "mp3", {}, {}).value(),
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3"})"},
      {speech_body("m", "hi", "", "opus", 1.5f, {}).value(),
       R"({"model":"m","input":"hi","voice":"","response_format":"opus","speed":1.5})"},
      {speech_body("m", "hi", "v", "pcm", 1.1f, "calm, please").value(),
       R"({"model":"m","input":"hi","voice":"v","response_format":"pcm","speed":1.1,"instructions":"calm, please"})"},
      {speech_body("m", "hi", "v", "mp3", std::nanf(""), {}).value(),
       R"({"model":"m","input":"hi","voice":"v","response_format":"mp3","speed":null})"},
      {speech_body("m", "q\"\\\n", "v", "mp3", {}, "").value(),
       R"({"model":"m","input":"q\"\\\n","voice":"v","response_format":"mp3","instructions":""})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(OpenAiTtsRunner, IdentityTableAndTheRefusedRealtimeSession) {
  FakeHttpServer server;
  auto r = OpenAiTtsRunner::create(config_for(server)).value();
  EXPECT_EQ(r->backend_kind(), TtsBackendKind::of(TtsBackendKind::Family::OpenAi));
  EXPECT_EQ(r->transport_kind(), stt_core::TransportKind::Rest);
  // Compares addresses, not contents: the runner must hand out the shared table itself, so
  // returning a copy by reference would fail here.
  EXPECT_EQ(&r->capabilities(), &openai_speech_capabilities());
  EXPECT_EQ(run(r->open_realtime(RealtimeOptions{"alloy", "x", "en", 1.0f, {}})).error().display(),
            "capability not supported by backend: realtime_bidirectional (use kelvo-agents-tts-runtime-openai-realtime "
            "instead)");
  // The realtime refusal is decided locally; the server that the runner is configured for has seen
  // no request.
  EXPECT_EQ(server.request_count(), 0u);
}

// Each case is run through both batch and streaming synthesis against a fresh server, and both
// must send the same body and report the same format.
TEST(OpenAiTtsRunner, WhatTheRequestAndTheConfigurationPutOnTheWire) {
  struct Case {
    const char* name;
    SynthesisOptions options;
    std::optional<float> configured_speed;
    std::string configured_format;
    std::string body;
    // The format the caller is told, derived from the text that was sent. A text the table does
    // not know, such as "ogg", is sent as it stands but reported as MP3.
    AudioFormat reported;
  };
  SynthesisOptions rate;
  rate.rate = 1.5f;
  SynthesisOptions styled;
  styled.style = "Speak like a pirate";
  // Its case configures "opus", which makes the fallback visible: a requested Ogg is sent as
  // "mp3", not as the configured format.
  SynthesisOptions ogg;
  ogg.output_format = AudioFormat::of(AudioFormat::Kind::Ogg);
  // Sets options that must leave no trace in the body. The speed inside extra is the telling one:
  // 9 must not appear as "speed", since that member comes from the rate or the configured speed.
  SynthesisOptions ignored;
  ignored.language = "fr";
  ignored.pitch = 3.0f;
  ignored.volume = 0.5f;
  ignored.extra = json::Value{{"speed", 9}};
  ignored.model = "gpt-4o-mini-tts";
  const AudioFormat mp3 = AudioFormat::of(AudioFormat::Kind::Mp3);
  const std::vector<Case> cases = {
      {"text and voice only", {}, {}, "mp3", R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3"})",
       mp3},
      {"the rate wins over the configured speed", rate, 2.0f, "mp3",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3","speed":1.5})", mp3},
      {"the configured speed without a rate", {}, 0.75f, "mp3",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3","speed":0.75})", mp3},
      {"a style becomes instructions", styled, {}, "mp3",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3","instructions":"Speak like a pirate"})",
       mp3},
      {"an ogg request is sent as mp3", ogg, {}, "opus",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3"})", mp3},
      {"pcm configured", {}, {}, "pcm", R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"pcm"})",
       AudioFormat::pcm(24000, 1, stt_core::SampleFormat::I16)},
      {"opus configured", {}, {}, "opus", R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"opus"})",
       AudioFormat::of(AudioFormat::Kind::Opus)},
      {"an unknown text is sent as it stands", {}, {}, "ogg",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"ogg"})", mp3},
      {"a capital letter is sent as given", {}, {}, "Opus",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"Opus"})", mp3},
      {"only the model of the rest counts", ignored, {}, "mp3",
       R"({"model":"gpt-4o-mini-tts","input":"hi","voice":"alloy","response_format":"mp3"})", mp3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // A handler rather than a single pushed reply, because each case makes two requests that need
    // the same answer.
    server.set_handler([](const HttpExchange&) { return audio("bytes"); });
    OpenAiTtsConfig cfg = config_for(server);
    cfg.speed = c.configured_speed;
    cfg.response_format = c.configured_format;
    // The voice comes from the request. If the runner ever read the configured one, "not-read"
    // would turn up in the body and fail the comparison with "alloy".
    cfg.voice = "not-read";
    auto r = OpenAiTtsRunner::create(cfg).value();
    auto out = run(r->synthesize(speak("hi", c.options))).value();
    auto stream = run(r->synthesize_stream(speak("hi", c.options))).value();
    EXPECT_EQ(stream->format(), c.reported);
    // A chunk is described as index, bytes and whether more follows, so a body that arrives whole
    // is one chunk with index 0, already marked final.
    EXPECT_EQ(testing::describe_chunks(stream->events()), std::vector<std::string>{"0:bytes:final"});
    for (const HttpExchange& req : server.requests()) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.target, "/v1/audio/speech");
      EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
      EXPECT_EQ(req.header("Content-Type"), "application/json");
      EXPECT_EQ(req.header("user-agent"), "kelvo-agents-stt/0.21.0");
      // With no organization configured the header must be missing altogether, not sent empty,
      // hence the count instead of a comparison of values.
      EXPECT_EQ(req.count("OpenAI-Organization"), 0u);
      EXPECT_EQ(req.body, c.body);
    }
    // Makes sure the loop above really looked at two requests, one from each way of synthesis;
    // with an empty list its checks would pass unseen.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(out.format, c.reported);
    EXPECT_EQ(out.container_bytes->view(), "bytes");
  }
}

TEST(OpenAiTtsRunner, TheOutputDescribesWhatWasSent) {
  FakeHttpServer server;
  server.push(audio("mp3-bytes"));
  OpenAiTtsConfig cfg = config_for(server);
  cfg.organization = "org-42";
  auto r = OpenAiTtsRunner::create(cfg).value();
  SynthesisOptions o;
  o.model = "tts-1-hd";
  // The empty voice is deliberate: it must reach the body and the output as "", not be replaced by
  // the configured "alloy".
  auto out = run(r->synthesize(speak("na\u00efve", o, ""))).value();
  const HttpExchange req = server.requests()[0];
  EXPECT_EQ(req.header("OpenAI-Organization"), "org-42");
  EXPECT_EQ(req.body, "{\"model\":\"tts-1-hd\",\"input\":\"na\u00efve\",\"voice\":\"\",\"response_format\":\"mp3\"}");
  EXPECT_EQ(out.model_id, "tts-1-hd");
  EXPECT_EQ(out.voice_id_used, "");
  EXPECT_EQ(out.backend, TtsBackendKind::of(TtsBackendKind::Family::OpenAi));
  // Characters are counted as code points, not bytes: the text has 5 letters but takes 6 bytes in
  // UTF-8, as the accented one takes two.
  EXPECT_EQ(out.characters_processed, 5u);
  // The compressed bytes are passed on undecoded, so the duration, samples, sample rate and
  // channel count stay at zero or empty.
  EXPECT_EQ(out.duration_secs, 0.0f);
  EXPECT_EQ(out.cost_usd, std::nullopt);
  EXPECT_TRUE(out.samples.empty());
  EXPECT_EQ(out.sample_rate, 0u);
  EXPECT_EQ(out.channels, 0);
}

// Request kinds and voices that this backend cannot serve fail with the name of the missing
// capability, in the batch and the streaming call alike, before a connection is made.
TEST(OpenAiTtsRunner, UnservableRequestsAreRefusedBeforeAnyTraffic) {
  FakeHttpServer server;
  auto r = OpenAiTtsRunner::create(config_for(server)).value();
  requests::Dialogue dialogue;
  dialogue.script = {{"a", "hi"}};
  // The first two are refused for the kind of request, the other three for the voice of an
  // otherwise ordinary text request. The custom voice holds a null pointer, so the refusal has to
  // come from its type alone.
  const std::vector<std::pair<SynthesisRequest, std::string>> cases = {
      {requests::SoundEffect{"rain", {}, {}}, "sound_effects"},
      {dialogue, "dialogue_multispeaker"},
      {text_request("x", voice_described("deep")), "voicegen_from_text"},
      {text_request("x", voice_cloned(stt_core::audio_pcm({0.0f}, 16000, 1))), "voice_cloning"},
      {text_request("x", voices::Custom{nullptr}), "custom_voice"},
  };
  for (const auto& [req, capability] : cases) {
    EXPECT_EQ(run(r->synthesize(req)).error().display(), "capability not supported by backend: " + capability);
    EXPECT_EQ(run(r->synthesize_stream(req)).error().display(), "capability not supported by backend: " + capability);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(OpenAiTtsRunner, KeyAndHeaderFailures) {
  FakeHttpServer server;
  OpenAiTtsConfig cfg = config_for(server);
  ::unsetenv("KELVO_TEST_UNSET_KEY");
  cfg.api_key = stt_remote_core::ApiKeySource::env("KELVO_TEST_UNSET_KEY");
  // Creation succeeds without a key. The variable is looked up when a synthesis starts, so the
  // Auth error belongs to the call and not to create.
  auto unset = OpenAiTtsRunner::create(cfg).value();
  EXPECT_EQ(run(unset->synthesize(speak("x"))).error().kind(), SttErrorKind::Auth);
  EXPECT_EQ(run(unset->synthesize_stream(speak("x"))).error().kind(), SttErrorKind::Auth);

  cfg.api_key = stt_remote_core::ApiKeySource::literal("sk-test");
  // A line break inside a header value would start a second header. The request must fail as a
  // transport error instead of being sent in that shape.
  cfg.organization = "org\r\nX-Injected: 1";
  cfg.retry.max_attempts = 1;
  auto bad_org = OpenAiTtsRunner::create(cfg).value();
  EXPECT_TRUE(run(bad_org->synthesize(speak("x"))).error().display().starts_with("transport error: openai POST: "));
  EXPECT_TRUE(run(bad_org->synthesize_stream(speak("x"))).error().display().starts_with("transport error: openai POST: "));
  // Covers both runners of this test: neither the unset key nor the unusable header let a request
  // reach the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(OpenAiTtsRunner, StatusesMapOntoErrorsAndOnlyBatchReadsRetryAfter) {
  struct Case {
    Reply reply;
    std::string batch;
    std::string stream;
  };
  // The body breaks off after 4 of its 10 bytes. The status is still reported, with an empty text
  // instead of the partial "0123".
  Reply unreadable = Reply::text(500, "0123456789");
  unreadable.cut_after = 4;
  // Batch turns Retry-After: 3 into 3000 ms, while streaming reports 1000 ms for the same reply. A
  // value that is not a number, such as "soon", gives 1000 ms in both.
  const std::vector<Case> cases = {
      {Reply::text(401, "x"), "authentication failed", "authentication failed"},
      {Reply::text(403, "x"), "authentication failed", "authentication failed"},
      {Reply::text(429, "x").with("Retry-After", "3"), "rate limited; retry after 3000 ms", "rate limited; retry after 1000 ms"},
      {Reply::text(429, "x").with("Retry-After", "soon"), "rate limited; retry after 1000 ms",
       "rate limited; retry after 1000 ms"},
      {Reply::text(500, "{\"error\":{\"message\":\"x\"}}"), "backend rejected request (500): {\"error\":{\"message\":\"x\"}}",
       "backend rejected request (500): {\"error\":{\"message\":\"x\"}}"},
      {unreadable, "backend rejected request (500): ", "backend rejected request (500): "},
      {Reply::text(400, "bad voice"), "backend rejected request (400): bad voice", "backend rejected request (400): bad voice"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.set_handler([reply = c.reply](const HttpExchange&) { return reply; });
    OpenAiTtsConfig cfg = config_for(server);
    // One attempt per call, so that a status which would be retried shows its error at once.
    cfg.retry.max_attempts = 1;
    auto r = OpenAiTtsRunner::create(cfg).value();
    EXPECT_EQ(run(r->synthesize(speak("x"))).error().display(), c.batch);
    EXPECT_EQ(run(r->synthesize_stream(speak("x"))).error().display(), c.stream);
  }
}

TEST(OpenAiTtsRunner, BatchRetriesUpToThePolicyAndStreamingNever) {
  FakeHttpServer server;
  server.set_handler([](const HttpExchange&) { return Reply::text(503, "overloaded"); });
  auto r = OpenAiTtsRunner::create(config_for(server)).value();
  EXPECT_EQ(run(r->synthesize(speak("x"))).error().display(), "backend rejected request (503): overloaded");
  // Three attempts in all under the default policy, not three retries after a first one. The
  // counts below add up on the same server: one streaming call makes 4, and the 404 makes 5.
  EXPECT_EQ(server.request_count(), 3u);
  auto reqs = server.requests();
  // A retry must repeat the first request unchanged, so the first and the last attempt are
  // compared in body and key.
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(reqs[0].header("Authorization"), reqs[2].header("Authorization"));

  EXPECT_EQ(run(r->synthesize_stream(speak("x"))).error().display(), "backend rejected request (503): overloaded");
  EXPECT_EQ(server.request_count(), 4u);

  // Not transient: no second attempt.
  server.set_handler([](const HttpExchange&) { return Reply::text(404, "no"); });
  EXPECT_FALSE(run(r->synthesize(speak("x"))));
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(OpenAiTtsRunner, StreamsFollowTheBodysPieces) {
  FakeHttpServer server;
  Reply pieces;
  // The pauses keep the pieces apart on the wire, so that they are read one by one and not merged
  // into a single chunk.
  pieces.pieces = {{0ms, "one"}, {150ms, "two"}, {150ms, "three"}};
  server.push(pieces);
  Reply cut = pieces;
  // Six bytes are exactly "one" and "two", so the connection breaks before "three".
  cut.cut_after = 6;
  server.push(cut);
  server.push(audio(""));
  auto r = OpenAiTtsRunner::create(config_for(server)).value();
  auto stream = run(r->synthesize_stream(speak("x"))).value();
  EXPECT_EQ(&stream->capabilities(), &openai_speech_capabilities());
  EXPECT_EQ(testing::describe_chunks(stream->events()), (std::vector<std::string>{"0:one:more", "1:two:more", "2:three:final"}));
  auto broken = testing::describe_chunks(run(r->synthesize_stream(speak("x"))).value()->events());
  // Only "one" comes out before the error, although "two" was sent as well. A chunk is marked
  // "more" or "final", which cannot be settled until it is known what follows it, and after "two"
  // comes the failure.
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0], "0:one:more");
  EXPECT_TRUE(broken[1].starts_with("transport error: openai stream: ")) << broken[1];
  // An empty body still gives one chunk, empty and final, so a consumer waiting for the final mark
  // gets it.
  EXPECT_EQ(testing::describe_chunks(run(r->synthesize_stream(speak("x"))).value()->events()),
            std::vector<std::string>{"0::final"});
}

TEST(OpenAiTtsRunner, SpeechOverTlsWithATrustedTestAuthority) {
  auto cert = testing::TestCertificate::make();
  FakeHttpServer server({}, FakeHttpServer::Options{cert});
  server.set_handler([](const HttpExchange&) { return audio("secure"); });
  // The test authority is passed as the second argument of create; the server's certificate was
  // issued for this test, so the connection depends on it.
  auto r = OpenAiTtsRunner::create(config_for(server), cert.ca_pem).value();
  EXPECT_EQ(run(r->synthesize(speak("x"))).value().container_bytes->view(), "secure");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-test");
}

}  // namespace
}  // namespace kelvo::tts_runtime_openai
