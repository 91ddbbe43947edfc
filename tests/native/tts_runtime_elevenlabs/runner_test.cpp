// The ElevenLabs backend against a loopback stand-in of the service: exact requests, replies
// mapped to outputs and errors, refusals before any traffic, streamed chunks, TLS.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "core/log.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_remote_core/retry.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_runtime_elevenlabs/runner.hpp"
#include "tts_support/drain.hpp"

namespace kelvo::tts_runtime_elevenlabs {
namespace {

using namespace tts_core;
using stt_core::SttErrorKind;
using testing::FakeHttpServer;
using testing::HttpExchange;
using testing::Reply;
using testing::run;
using namespace std::chrono_literals;

// Runs the ElevenLabs runner against a FakeHttpServer and compares both the requests that the
// server recorded and the outputs or errors that came back with literal expectations. A typical
// test takes a config from config_for, creates a runner from it, queues replies with push or
// installs a handler, and drives the returned task to its end with run. Replies are consumed in
// the order they were pushed, so they must be queued before the call that needs them.
// request_count and requests accumulate over a server's lifetime, which is why later checks in a
// test include earlier calls. The first few tests need no server and check the defaults, the
// format parser and the body builders directly.
ElevenLabsConfig config_for(const FakeHttpServer& server) {
  ElevenLabsConfig c = ElevenLabsConfig::defaults();
  c.rest_base = server.url("/v1/");
  c.api_key = stt_remote_core::ApiKeySource::literal("el-key");
  // A first backoff of 1 ms keeps the tests that retry from spending their time waiting.
  c.retry.initial_backoff_ms = 1;
  return c;
}

std::shared_ptr<ElevenLabsRunner> runner_for(const FakeHttpServer& server) {
  return ElevenLabsRunner::create(config_for(server)).value();
}

// The content type stays audio/mpeg even for runners configured for PCM or u-law. Those tests
// still expect the configured or fixed format in the output, so the reported format does not come
// from this header.
Reply audio(std::string bytes) {
  Reply r;
  r.headers = {{"Content-Type", "audio/mpeg"}};
  r.body = std::move(bytes);
  return r;
}

// The default voice is the path segment that the request checks look for, as in
// /v1/text-to-speech/voice-1. The result holds a requests::Text, which is what lets tests reach
// its options with std::get.
SynthesisRequest speak(std::string text, std::string voice = "voice-1") {
  return text_request(std::move(text), voice_library(std::move(voice)));
}

// defaults() reads the process environment, so the agent variable is cleared before the first
// check and again at the end. Leaving it set would give later tests in the same process an agent
// id they do not expect.
TEST(ElevenLabsConfig, DefaultsAreTheBuiltInOnes) {
  ::unsetenv("ELEVENLABS_AGENT_ID");
  ElevenLabsConfig c = ElevenLabsConfig::defaults();
  EXPECT_EQ(c.rest_base, "https://api.elevenlabs.io/v1/");
  EXPECT_TRUE(c.ws_base.starts_with("wss://") && c.ws_base.ends_with("/v1/text-to-speech/"));
  EXPECT_TRUE(c.convai_base.starts_with("wss://") && c.convai_base.ends_with("/v1/convai/conversation"));
  EXPECT_EQ(c.model, "eleven_turbo_v2_5");
  EXPECT_EQ(c.default_voice_id, "21m00Tcm4TlvDq8ikWAM");
  EXPECT_EQ(c.output_format, "mp3_44100_128");
  EXPECT_EQ(c.agent_id, std::nullopt);
  EXPECT_EQ(c.api_key.kind(), stt_remote_core::ApiKeySource::Kind::Env);
  // For a key of kind Env, held() is the name of the variable and not its value, so this check
  // passes whether or not a key is set.
  EXPECT_EQ(c.api_key.held(), "ELEVENLABS_API_KEY");
  EXPECT_EQ(c.timeouts.request_timeout_secs, 120u);
  EXPECT_EQ(c.timeouts.connect_timeout_secs, 10u);
  EXPECT_EQ(c.timeouts.read_timeout_secs, 60u);
  EXPECT_EQ(c.retry, stt_remote_core::RetryPolicy{});

  // The agent id is read when the default is made, and only valid UTF-8 counts.
  ::setenv("ELEVENLABS_AGENT_ID", "agent-7", 1);
  EXPECT_EQ(ElevenLabsConfig::defaults().agent_id, "agent-7");
  ::setenv("ELEVENLABS_AGENT_ID", "\xff\xfe", 1);
  // Neither 0xFF nor 0xFE can occur in UTF-8, so this value counts as no agent id at all rather
  // than as an error.
  EXPECT_EQ(ElevenLabsConfig::defaults().agent_id, std::nullopt);
  ::unsetenv("ELEVENLABS_AGENT_ID");
}

// The table pins the fallbacks. A string starting with pcm_ takes its rate from the digits, with
// one leading plus allowed, and falls back to 24000 when they are missing, malformed or too large
// for 32 bits: 4294967295 is kept, 4294967296 becomes 24000. Zero is a valid number and is kept.
// Matching is case-sensitive and needs the underscore, so PCM_16000 and pcm end up as MP3, like
// the other unrecognised names and the empty string.
TEST(ElevenLabsOutputFormat, TheFirstRuleThatFitsDecides) {
  using stt_core::AudioFormat;
  const AudioFormat mp3 = AudioFormat::of(AudioFormat::Kind::Mp3);
  auto pcm = [](std::uint32_t rate) { return AudioFormat::pcm(rate, 1, stt_core::SampleFormat::I16); };
  const std::vector<std::pair<std::string, AudioFormat>> cases = {
      {"mp3_44100_128", mp3},   {"ulaw_8000", AudioFormat::mulaw(8000)}, {"ulaw", AudioFormat::mulaw(8000)},
      {"pcm_16000", pcm(16000)}, {"pcm_", pcm(24000)},                   {"pcm_+", pcm(24000)},
      {"pcm_x", pcm(24000)},     {"pcm_+22050", pcm(22050)},             {"pcm_99999999999", pcm(24000)},
      {"pcm_4294967295", pcm(4294967295u)}, {"pcm_4294967296", pcm(24000)}, {"pcm_++1", pcm(24000)},
      {"pcm_-1", pcm(24000)},    {"pcm_0", pcm(0)},                      {"opus_48000_64", mp3},
      {"wav", mp3},              {"pcm", mp3},                           {"", mp3},
      {"PCM_16000", mp3},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_output_format(text), want) << text;
}

// Bodies are compared as exact strings, so a change in member order or number formatting fails
// here even when the JSON means the same.
TEST(ElevenLabsBodies, MembersInOrderWithAbsentOptionalsLeftOut) {
  auto text = [](SynthesisOptions o) { return requests::Text{"hi", voice_library("v"), std::move(o)}; };
  // A rate makes the voice_settings object appear with its two fixed numbers, but the 1.2 itself
  // is not written anywhere in the body.
  SynthesisOptions rate_only;
  rate_only.rate = 1.2f;
  SynthesisOptions styled;
  styled.style = "calm";
  SynthesisOptions pitch_and_style;
  pitch_and_style.pitch = -3.0f;
  // Even an empty style counts as present and gives "style":0.5, the same number as "calm". The
  // pitch leaves no member of its own.
  pitch_and_style.style = "";
  // None of these three options may reach a speech body. In particular, the stability in extra
  // does not replace the fixed 0.5, and no voice_settings object appears because of it.
  SynthesisOptions ignored;
  ignored.volume = 2.0f;
  ignored.language = "de";
  ignored.extra = json::Value{{"stability", 1}};
  const std::vector<std::pair<requests::Text, std::string>> speech = {
      {text({}), R"({"text":"hi","model_id":"m"})"},
      {text(rate_only), R"({"text":"hi","model_id":"m","voice_settings":{"stability":0.5,"similarity_boost":0.75}})"},
      {text(styled),
       R"({"text":"hi","model_id":"m","voice_settings":{"stability":0.5,"similarity_boost":0.75,"style":0.5}})"},
      {text(pitch_and_style),
       R"({"text":"hi","model_id":"m","voice_settings":{"stability":0.5,"similarity_boost":0.75,"style":0.5}})"},
      {text(ignored), R"({"text":"hi","model_id":"m"})"},
  };
  for (const auto& [req, body] : speech) EXPECT_EQ(speech_body(req, "m").value(), body);

  // For sounds, extra is consulted for prompt_influence alone, and it must be an object holding a
  // number there. A string value or an array is dropped without an error, and the integer 1 is
  // written as 1.0. The 0.1f case checks that a float is printed in its short form and not as the
  // longer double it widens to.
  auto sfx = [](std::optional<float> secs, std::optional<json::Value> extra) {
    SynthesisOptions o;
    o.extra = std::move(extra);
    return requests::SoundEffect{"rain", secs, std::move(o)};
  };
  const std::vector<std::pair<requests::SoundEffect, std::string>> sounds = {
      {sfx({}, {}), R"({"text":"rain"})"},
      {sfx({}, json::Value{{"prompt_influence", 0.3}}), R"({"text":"rain","prompt_influence":0.3})"},
      {sfx({}, json::Value{{"prompt_influence", "high"}}), R"({"text":"rain"})"},
      {sfx({}, json::Value{{"prompt_influence", 1}}), R"({"text":"rain","prompt_influence":1.0})"},
      {sfx({}, json::Value::array({0.3})), R"({"text":"rain"})"},
      {sfx(2.5f, json::Value{{"prompt_influence", 0.7}}), R"({"text":"rain","duration_seconds":2.5,"prompt_influence":0.7})"},
      {sfx(0.1f, {}), R"({"text":"rain","duration_seconds":0.1})"},
  };
  for (const auto& [req, body] : sounds) EXPECT_EQ(sound_body(req).value(), body);
}

TEST(ElevenLabsRunner, IdentityAndTable) {
  FakeHttpServer server;
  auto r = runner_for(server);
  EXPECT_EQ(r->backend_kind(), TtsBackendKind::of(TtsBackendKind::Family::ElevenLabs));
  EXPECT_EQ(r->transport_kind(), stt_core::TransportKind::Hybrid);
  // The addresses are compared, so the runner has to return the shared table itself and not a copy
  // with equal contents.
  EXPECT_EQ(&r->capabilities(), &elevenlabs_capabilities());
  // A conversational session needs an agent id; without one nothing is sent anywhere.
  auto realtime = run(r->open_realtime({}));
  ASSERT_FALSE(realtime);
  EXPECT_EQ(realtime.error().kind(), SttErrorKind::Internal);
  EXPECT_NE(realtime.error().message().find("requires an agent_id"), std::string::npos) << realtime.error().message();
  EXPECT_EQ(server.request_count(), 0u);
}

// Follows one successful speech call from end to end: first the request as the server saw it, then
// each field of the output.
TEST(ElevenLabsRunner, SpeechIsOnePostWithTheQueryHeadersAndBody) {
  FakeHttpServer server;
  server.push(audio("ID3-bytes"));
  auto r = runner_for(server);
  auto out = run(r->synthesize(speak("h\u00e9llo"))).value();

  ASSERT_EQ(server.request_count(), 1u);
  const HttpExchange req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/text-to-speech/voice-1?output_format=mp3_44100_128");
  EXPECT_EQ(req.header("xi-api-key"), "el-key");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "kelvo-agents-stt/0.21.0");
  EXPECT_EQ(req.body, "{\"text\":\"h\u00e9llo\",\"model_id\":\"eleven_turbo_v2_5\"}");

  ASSERT_TRUE(out.container_bytes);
  EXPECT_EQ(out.container_bytes->view(), "ID3-bytes");
  EXPECT_EQ(out.format, stt_core::AudioFormat::of(stt_core::AudioFormat::Kind::Mp3));
  // The encoded bytes are handed over undecoded in container_bytes, so the sample buffer, the
  // rate, the channel count and the duration keep their zero values.
  EXPECT_TRUE(out.samples.empty());
  EXPECT_EQ(out.sample_rate, 0u);
  EXPECT_EQ(out.channels, 0);
  EXPECT_EQ(out.model_id, "eleven_turbo_v2_5");
  EXPECT_EQ(out.voice_id_used, "voice-1");
  EXPECT_EQ(out.backend, TtsBackendKind::of(TtsBackendKind::Family::ElevenLabs));
  EXPECT_EQ(out.cost_usd, std::nullopt);
  EXPECT_EQ(out.duration_secs, 0.0f);
  // Characters are counted, not bytes: the accented letter takes two bytes in UTF-8, so the text
  // is 6 bytes long but 5 characters.
  EXPECT_EQ(out.characters_processed, 5u);
}

// The model in the request's options wins over the configured one, both in the body and in the
// output. The configured format decides the query and the reported format together, so pcm_22050
// comes back as mono 16-bit PCM at 22050 Hz.
TEST(ElevenLabsRunner, TheRequestModelAndTheConfiguredFormatReachTheWire) {
  FakeHttpServer server;
  server.push(audio("pcm"));
  ElevenLabsConfig c = config_for(server);
  c.output_format = "pcm_22050";
  auto r = ElevenLabsRunner::create(c).value();
  SynthesisRequest req = speak("x");
  std::get<requests::Text>(req).options.model = "eleven_multilingual_v2";
  auto out = run(r->synthesize(req)).value();
  const HttpExchange got = server.requests()[0];
  EXPECT_EQ(got.query(), "output_format=pcm_22050");
  EXPECT_EQ(got.body, R"({"text":"x","model_id":"eleven_multilingual_v2"})");
  EXPECT_EQ(out.model_id, "eleven_multilingual_v2");
  EXPECT_EQ(out.format, stt_core::AudioFormat::pcm(22050, 1, stt_core::SampleFormat::I16));
}

// A voice id is caller-supplied text placed in a URL path. Unencoded, a slash would add a segment,
// a question mark or hash would end the path, and ".." could be taken as a step up to the parent.
TEST(ElevenLabsRunner, AVoiceIdStaysOneEncodedPathSegment) {
  FakeHttpServer server;
  // A handler answers however many requests arrive, so the loop does not have to queue a reply for
  // each of its eight calls.
  server.set_handler([](const HttpExchange&) { return audio("a"); });
  auto r = runner_for(server);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b?c#d", "/v1/text-to-speech/a%2Fb%3Fc%23d"},
      {"..", "/v1/text-to-speech/%2E%2E"},
      {"50%", "/v1/text-to-speech/50%25"},
      {"sp ace", "/v1/text-to-speech/sp%20ace"},
  };
  for (const auto& [voice, path] : cases) {
    ASSERT_TRUE(run(r->synthesize(speak("x", voice))));
    ASSERT_TRUE(run(r->synthesize_stream(speak("x", voice))));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2 * cases.size());
  // Each voice sent a batch request and then a streaming one, so case i owns entries 2i and 2i+1.
  // For "..", with i = 1, those are requests 2 and 3.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reqs[2 * i].path(), cases[i].second);
    EXPECT_EQ(reqs[2 * i + 1].path(), cases[i].second + "/stream");
  }
}

TEST(ElevenLabsRunner, SoundGenerationHasItsOwnPathNoQueryAndReportsMp3) {
  FakeHttpServer server;
  server.push(audio("boom"));
  ElevenLabsConfig c = config_for(server);
  // Configured on purpose to differ from MP3: the checks below show that sound generation neither
  // sends this format nor reports it.
  c.output_format = "ulaw_8000";
  auto r = ElevenLabsRunner::create(c).value();
  SynthesisOptions o;
  o.extra = json::Value{{"prompt_influence", 0.3}};
  auto out = run(r->synthesize(requests::SoundEffect{"\u96e8\u306e\u97f3", 4.0f, o})).value();
  const HttpExchange got = server.requests()[0];
  EXPECT_EQ(got.target, "/v1/sound-generation");
  EXPECT_EQ(got.header("xi-api-key"), "el-key");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, "{\"text\":\"\u96e8\u306e\u97f3\",\"duration_seconds\":4.0,\"prompt_influence\":0.3}");
  EXPECT_EQ(out.format, stt_core::AudioFormat::of(stt_core::AudioFormat::Kind::Mp3));
  EXPECT_EQ(out.model_id, "eleven_sound_effects");
  EXPECT_EQ(out.voice_id_used, std::nullopt);
  // The duration echoes the 4 seconds that were asked for and is not measured from the four bytes
  // of the reply. Without a requested duration it is 0, as the last check of this test shows.
  EXPECT_EQ(out.duration_secs, 4.0f);
  // Three characters, although the text takes nine bytes in UTF-8.
  EXPECT_EQ(out.characters_processed, 3u);
  EXPECT_EQ(out.container_bytes->view(), "boom");

  server.push(audio(""));
  EXPECT_EQ(run(r->synthesize(requests::SoundEffect{"x", std::nullopt, {}})).value().duration_secs, 0.0f);
}

// The unset key makes the order of checks visible: if the key were looked up before the capability
// check, these calls would report an authentication failure instead of the unsupported capability.
TEST(ElevenLabsRunner, UnservableRequestsAreRefusedBeforeAnyTraffic) {
  FakeHttpServer server;
  ElevenLabsConfig c = config_for(server);
  c.api_key = stt_remote_core::ApiKeySource::env("KELVO_TEST_UNSET_KEY");  // would fail if reached
  auto r = ElevenLabsRunner::create(c).value();
  requests::Dialogue dialogue;
  dialogue.script = {{"a", "hi"}};
  dialogue.speakers = {{"a", voice_library("v")}};
  const std::string cloning = "voice_cloning (use the /v1/voices/add endpoint to create a clone first)";
  const std::string voicegen = "voicegen_from_text (use the /v1/voices/create endpoint instead)";
  // An empty batch text means that the batch call is skipped. The sound effect needs this because
  // synthesize does serve it and only its streaming form is refused.
  struct Case {
    SynthesisRequest request;
    std::string batch;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {dialogue, "dialogue_multispeaker", "dialogue_multispeaker"},
      {requests::SoundEffect{"rain", {}, {}}, "", "sfx streaming"},
      {text_request("x", voice_described("deep")), voicegen, voicegen},
      {text_request("x", voice_cloned(stt_core::audio_file("/nope.wav"))), cloning, cloning},
      {text_request("x", voices::Custom{json::Value{{"id", 1}}}), "custom_voice", "custom_voice"},
  };
  for (const Case& c : cases) {
    if (!c.batch.empty()) {
      auto got = run(r->synthesize(c.request));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), "capability not supported by backend: " + c.batch);
    }
    auto streamed = run(r->synthesize_stream(c.request));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().display(), "capability not supported by backend: " + c.stream);
  }
  // One count covers all nine calls, four batch and five streaming.
  EXPECT_EQ(server.request_count(), 0u);
}

// Two different key problems: a key that cannot be found is an Auth error, while a key that is
// found but cannot be sent is a transport error carrying the name of the step.
TEST(ElevenLabsRunner, KeyFailuresComeFirstOrFailTheSend) {
  FakeHttpServer server;
  ElevenLabsConfig c = config_for(server);
  c.api_key = stt_remote_core::ApiKeySource::env("KELVO_TEST_UNSET_KEY");
  ::unsetenv("KELVO_TEST_UNSET_KEY");
  // create succeeds although the variable is unset. The missing key shows up in each call.
  auto unset = ElevenLabsRunner::create(c).value();
  EXPECT_EQ(run(unset->synthesize(speak("x"))).error().kind(), SttErrorKind::Auth);
  EXPECT_EQ(run(unset->synthesize(requests::SoundEffect{"x", {}, {}})).error().kind(), SttErrorKind::Auth);
  EXPECT_EQ(run(unset->synthesize_stream(speak("x"))).error().kind(), SttErrorKind::Auth);

  // A key that cannot be a header value fails the send, with the step's text and no trace of
  // the key.
  c.api_key = stt_remote_core::ApiKeySource::literal("bad\nkey");
  c.retry.max_attempts = 1;
  auto bad = ElevenLabsRunner::create(c).value();
  const std::vector<std::pair<SynthesisRequest, std::string>> cases = {
      {speak("x"), "transport error: 11labs POST: "},
      {requests::SoundEffect{"x", {}, {}}, "transport error: 11labs sfx: "},
  };
  for (const auto& [req, prefix] : cases) {
    auto got = run(bad->synthesize(req));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with(prefix)) << got.error().display();
    // "bad" is the start of the key, so finding it would mean that the message quotes the header
    // value.
    EXPECT_EQ(got.error().display().find("bad"), std::string::npos);
  }
  auto streamed = run(bad->synthesize_stream(speak("x")));
  EXPECT_TRUE(streamed.error().display().starts_with("transport error: 11labs stream POST: "));
  EXPECT_EQ(server.request_count(), 0u);
}

// Each row gives one reply and the error text expected from speech, sound and streaming.
// Retry-After changes the result for speech alone, where "+7" is read as 7 seconds; the other two
// report 1000 ms whatever the header says. An HTTP date is not interpreted and also gives 1000 ms.
// Bodies are quoted for 404 and 500 but not for authentication failures.
TEST(ElevenLabsRunner, StatusesMapOntoErrors) {
  struct Case {
    Reply reply;
    std::string speech;  // display of the batch error
    std::string sound;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {Reply::text(401, "no"), "authentication failed", "authentication failed", "authentication failed"},
      {Reply::text(403, "no"), "authentication failed", "authentication failed", "authentication failed"},
      {Reply::text(429, "slow").with("Retry-After", "2"), "rate limited; retry after 2000 ms",
       "rate limited; retry after 1000 ms", "rate limited; retry after 1000 ms"},
      {Reply::text(429, "slow").with("Retry-After", "+7"), "rate limited; retry after 7000 ms",
       "rate limited; retry after 1000 ms", "rate limited; retry after 1000 ms"},
      {Reply::text(429, "slow").with("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"), "rate limited; retry after 1000 ms",
       "rate limited; retry after 1000 ms", "rate limited; retry after 1000 ms"},
      {Reply::text(429, "slow"), "rate limited; retry after 1000 ms", "rate limited; retry after 1000 ms",
       "rate limited; retry after 1000 ms"},
      {Reply::text(404, "{\"detail\":\"voice_not_found\"}"),
       "backend rejected request (404): {\"detail\":\"voice_not_found\"}",
       "backend rejected request (404): {\"detail\":\"voice_not_found\"}",
       "backend rejected request (404): {\"detail\":\"voice_not_found\"}"},
      {Reply::text(500, "oops"), "backend rejected request (500): oops", "backend rejected request (500): oops",
       "backend rejected request (500): oops"},
  };
  for (const Case& c : cases) {
    // A fresh server for each row lets the count below be exactly three: one request for each of
    // the three calls.
    FakeHttpServer server;
    server.set_handler([reply = c.reply](const HttpExchange&) { return reply; });
    ElevenLabsConfig cfg = config_for(server);
    cfg.retry.max_attempts = 1;  // the mapping alone; retries are below
    auto r = ElevenLabsRunner::create(cfg).value();
    EXPECT_EQ(run(r->synthesize(speak("x"))).error().display(), c.speech);
    EXPECT_EQ(run(r->synthesize(requests::SoundEffect{"x", {}, {}})).error().display(), c.sound);
    EXPECT_EQ(run(r->synthesize_stream(speak("x"))).error().display(), c.stream);
    EXPECT_EQ(server.request_count(), 3u);
  }
}

TEST(ElevenLabsRunner, SpeechRetriesTransientFailuresAndSoundGenerationNever) {
  FakeHttpServer server;
  auto r = runner_for(server);
  // 503, a dropped connection, then success: three attempts, the last one answers.
  // The 503 closes its connection, so that the drop comes on a fresh one (a dead reused
  // connection would be retried by the HTTP library itself).
  Reply busy = Reply::text(503, "busy");
  busy.close_after = true;
  server.push(busy);
  Reply dropped;
  dropped.drop = true;
  server.push(dropped);
  server.push(audio("ok"));
  // The sink has to exist before the call, since it is the source of the retry records counted
  // below.
  log::CaptureSink sink(log::Level::Debug);
  EXPECT_EQ(run(r->synthesize(speak("x"))).value().container_bytes->view(), "ok");
  EXPECT_EQ(server.request_count(), 3u);
  std::size_t retries = 0;
  for (const auto& rec : sink.records()) retries += rec.target == stt_remote_core::kRetryTarget ? 1 : 0;
  // Three attempts have two gaps between them, and each gap leaves one record under the retry
  // target.
  EXPECT_EQ(retries, 2u);

  // Every attempt is the same request.
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(reqs[0].target, reqs[2].target);

  // Sound generation returns its first error, whatever it is.
  server.push(Reply::text(503, "busy"));
  EXPECT_EQ(run(r->synthesize(requests::SoundEffect{"x", {}, {}})).error().display(),
            "backend rejected request (503): busy");
  EXPECT_EQ(server.request_count(), 4u);

  // A rate limit is retried after what the service asked for.
  server.push(Reply::text(429, "").with("Retry-After", "0"));
  server.push(audio("later"));
  EXPECT_EQ(run(r->synthesize(speak("x"))).value().container_bytes->view(), "later");
  // Three speech attempts, one for the sound and two more here make 6.
  EXPECT_EQ(server.request_count(), 6u);
}

// Chunks are described as index, bytes and a more or final mark. The last piece carries the final
// mark itself, with no empty chunk after it.
TEST(ElevenLabsRunner, StreamsDeliverTheBodyAsNumberedChunks) {
  FakeHttpServer server;
  Reply streamed;
  // The 150 ms gaps make the pieces arrive apart. Sent back to back, two of them could be read
  // together and come out as one chunk.
  streamed.pieces = {{0ms, "aa"}, {150ms, "bb"}, {150ms, "cc"}};
  server.push(streamed);
  auto r = runner_for(server);
  SynthesisRequest req = speak("hi");
  // Set to show that the streaming request builds its voice settings in the same way as the batch
  // one.
  std::get<requests::Text>(req).options.style = "warm";
  auto stream = run(r->synthesize_stream(req)).value();
  EXPECT_EQ(&stream->capabilities(), &elevenlabs_capabilities());
  EXPECT_EQ(testing::describe_chunks(stream->events()), (std::vector<std::string>{"0:aa:more", "1:bb:more", "2:cc:final"}));
  // Reading the events again after the final chunk gives nothing, so the body is delivered once.
  EXPECT_TRUE(testing::describe_chunks(stream->events()).empty());

  const HttpExchange got = server.requests()[0];
  EXPECT_EQ(got.target, "/v1/text-to-speech/voice-1/stream?output_format=mp3_44100_128");
  EXPECT_EQ(got.header("xi-api-key"), "el-key");
  EXPECT_EQ(got.body,
            R"({"text":"hi","model_id":"eleven_turbo_v2_5","voice_settings":{"stability":0.5,"similarity_boost":0.75,"style":0.5}})");

  // An empty body is one empty final chunk; a body that breaks ends in the stream's error.
  server.push(audio(""));
  EXPECT_EQ(testing::describe_chunks(run(r->synthesize_stream(speak("x"))).value()->events()),
            std::vector<std::string>{"0::final"});
  Reply cut;
  cut.pieces = {{0ms, "aa"}, {150ms, "bb"}, {150ms, "cc"}};
  // The cut is set at 4, the length of "aa" and "bb" together. Only "aa" is expected before the
  // error: the last piece ahead of a break does not come out as a chunk.
  cut.cut_after = 4;
  server.push(cut);
  auto broken = testing::describe_chunks(run(r->synthesize_stream(speak("x"))).value()->events());
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0], "0:aa:more");
  EXPECT_TRUE(broken[1].starts_with("transport error: elevenlabs stream: ")) << broken[1];
}

// The retry policy is left at more than one attempt's worth of room and a good reply is waiting,
// so a stream that retried would succeed and raise the count to 2.
TEST(ElevenLabsRunner, StreamingMakesOneAttempt) {
  FakeHttpServer server;
  server.push(Reply::text(503, "busy"));
  server.push(audio("never"));
  auto r = runner_for(server);
  EXPECT_EQ(run(r->synthesize_stream(speak("x"))).error().display(), "backend rejected request (503): busy");
  EXPECT_EQ(server.request_count(), 1u);
}

// The test authority is passed to create as its second argument. The same config without it must
// fail during the TLS handshake, before any HTTP request is sent.
TEST(ElevenLabsRunner, SpeechOverTlsWithATrustedTestAuthority) {
  auto cert = testing::TestCertificate::make();
  FakeHttpServer server({}, FakeHttpServer::Options{cert});
  server.set_handler([](const HttpExchange&) { return audio("secure"); });
  ElevenLabsConfig c = config_for(server);
  // Guards the rest of the test: with a plain http address both runners would succeed and nothing
  // about TLS would be checked.
  ASSERT_TRUE(c.rest_base.starts_with("https://"));

  auto trusted = ElevenLabsRunner::create(c, cert.ca_pem).value();
  EXPECT_EQ(run(trusted->synthesize(speak("x"))).value().container_bytes->view(), "secure");
  EXPECT_EQ(testing::describe_chunks(run(trusted->synthesize_stream(speak("x"))).value()->events()),
            std::vector<std::string>{"0:secure:final"});

  // Without the authority the peer is not trusted.
  c.retry.max_attempts = 1;
  auto untrusted = ElevenLabsRunner::create(c).value();
  auto refused = run(untrusted->synthesize(speak("x")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("transport error: 11labs POST: ")) << refused.error().display();
  // Both requests came from the trusted runner. The refused handshake adds none.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace kelvo::tts_runtime_elevenlabs
