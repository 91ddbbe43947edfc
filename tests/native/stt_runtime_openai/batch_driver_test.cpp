/*
 * Tests the OpenAI batch driver without a network, by handing transcribe_batch an attempt function
 * that answers from a queue. The Script is shared between the test and the attempts: each attempt
 * stores its request in `seen` and takes the next reply, so a test can check what was set up and
 * how often it was tried. `seen` is not cleared between calls on one Script. The last two tests
 * call transcript_from_reply directly to check how segments, words and times are converted.
 */
#include <atomic>
#include <deque>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "stt_runtime_openai/batch_driver.hpp"

namespace kelvo::stt_runtime_openai {
namespace {

using kelvo::testing::run;
using stt_core::SttError;
using stt_core::SttResult;
using stt_core::TranscriptSegment;
using stt_core::TranscriptWord;

// A scripted attempt: records what it was given and answers from a queue.
struct Script {
  // Needs at least one reply per expected attempt, because taking the front of an empty deque is
  // undefined.
  std::deque<SttResult<AttemptReply>> replies;
  std::vector<AttemptRequest> seen;
};

Task<SttResult<AttemptReply>> scripted(std::shared_ptr<Script> s, AttemptRequest req) {
  s->seen.push_back(req);
  auto r = std::move(s->replies.front());
  s->replies.pop_front();
  co_return r;
}

// The policy allows three attempts. The base URL ends in a slash, which decides how the endpoint
// is joined to it.
OpenAiSttConfig config() {
  OpenAiSttConfig c;
  c.api_key = stt_remote_core::ApiKeySource::literal("sk-test");
  c.base_url = "http://127.0.0.1:9/v1/";
  c.retry = stt_remote_core::RetryPolicy{0, 0, 3, 2.0f};
  c.organization = "org-1";
  return c;
}

SttResult<stt_core::Transcript> transcribe(const OpenAiSttConfig& c, std::shared_ptr<Script> s, stt_core::TranscribeOptions o = {}) {
  Attempt attempt = [s](AttemptRequest r) { return scripted(s, std::move(r)); };
  auto client = stt_remote_core::HttpClient::build({}).value();
  // The attempt is scripted, so "/clip.wav" need not exist.
  return run(transcribe_batch(c, client, stt_core::audio_file("/clip.wav"), std::move(o), attempt));
}

AttemptReply reply_of(VerboseTranscription v, std::string model = "whisper-1") { return AttemptReply{std::move(v), std::move(model)}; }

TEST(OpenAiBatch, DiarizationIsRefusedBeforeAnythingElse) {
  auto s = std::make_shared<Script>();
  OpenAiSttConfig c = config();
  // The key is missing as well, so getting the diarization error proves that this check comes
  // before the key lookup.
  c.api_key = stt_remote_core::ApiKeySource::env("KELVO_UNSET_VARIABLE_FOR_TEST");
  stt_core::TranscribeOptions o;
  o.diarize = true;
  auto r = transcribe(c, s, o);
  EXPECT_EQ(r.error().display(), "capability not supported by backend: diarization");
  EXPECT_TRUE(s->seen.empty());
}

TEST(OpenAiBatch, TheEndpointAndTheKeyAreSetUpOnce) {
  auto s = std::make_shared<Script>();
  // The transport error is retried and the second reply succeeds, giving two requests to compare.
  s->replies = {SttError::transport("openai POST: reset"), reply_of(VerboseTranscription{"hi", {}, {}, {}, {}})};
  auto r = transcribe(config(), s);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(s->seen.size(), 2u);
  for (const auto& req : s->seen) {
    EXPECT_EQ(req.endpoint, "http://127.0.0.1:9/v1/audio/transcriptions");
    EXPECT_EQ(req.authorization->expose(), "Bearer sk-test");
    EXPECT_EQ(req.organization, "org-1");
    EXPECT_EQ(req.default_model, "whisper-1");
  }
  // Both attempts share the one formatted value.
  EXPECT_EQ(s->seen[0].authorization.get(), s->seen[1].authorization.get());

  OpenAiSttConfig slashless = config();
  // Joining follows the rules for relative URLs: without the final slash, "v1" is the last segment
  // and is replaced, so it is gone from the endpoint.
  slashless.base_url = "http://127.0.0.1:9/v1";
  s->replies = {reply_of(VerboseTranscription{"x", {}, {}, {}, {}})};
  ASSERT_TRUE(transcribe(slashless, s));
  EXPECT_EQ(s->seen.back().endpoint, "http://127.0.0.1:9/audio/transcriptions");

  OpenAiSttConfig broken = config();
  broken.base_url = "::not a url";
  auto bad = transcribe(broken, s);
  EXPECT_EQ(bad.error().kind(), stt_core::SttErrorKind::Internal);
  EXPECT_EQ(bad.error().message().rfind("join URL: ", 0), 0u);

  OpenAiSttConfig no_key = config();
  no_key.api_key = stt_remote_core::ApiKeySource::env("KELVO_UNSET_VARIABLE_FOR_TEST");
  EXPECT_EQ(transcribe(no_key, s).error(), SttError::auth());
}

TEST(OpenAiBatch, TheLastAttemptsErrorComesBackUnchanged) {
  auto s = std::make_shared<Script>();
  s->replies = {SttError::backend(503, "a"), SttError::backend(502, "b"), SttError::backend(500, "c")};
  EXPECT_EQ(transcribe(config(), s).error(), SttError::backend(500, "c"));
  s->replies = {SttError::auth()};
  EXPECT_EQ(transcribe(config(), s).error(), SttError::auth());
  // Three attempts for the backend errors plus one for the auth error, which is not retried.
  EXPECT_EQ(s->seen.size(), 4u);
}

TEST(OpenAiReply, SegmentsAndWordsComeFromTheVerboseReply) {
  VerboseTranscription v;
  v.text = "one two three";
  v.language = "en";
  v.segments = {{"one two", 0.0f, 2.0f, -0.3f}, {"three", 2.0f, 4.5f, std::nullopt}};
  // A word belongs to the segment in which it starts; its end plays no part, so "one" may end
  // right on the boundary.
  v.words = {{"one", 1.9f, 2.0f}, {"two", 2.0f, 2.4f}, {"three", 5.0f, 5.5f}};
  auto t = transcript_from_reply(v, "whisper-2");
  EXPECT_EQ(t.text, "one two three");
  EXPECT_EQ(t.language, "en");
  // The reply has no duration, and that is reported as 0.
  EXPECT_EQ(t.duration_secs, 0.0f);
  EXPECT_EQ(t.backend.name(), "openai");
  EXPECT_EQ(t.model_id, "whisper-2");
  EXPECT_FALSE(t.cost_usd);
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].confidence, -0.3f);
  EXPECT_FALSE(t.segments[1].confidence);
  EXPECT_EQ(t.segments[1].end_ms, 4500u);
  EXPECT_FALSE(t.segments[0].speaker);
  // 1.9 s is in the first segment, 2.0 s starts the second, 5.0 s is in none and goes first.
  EXPECT_EQ(t.segments[0].words, (std::vector<TranscriptWord>{{"one", 1900, 2000, std::nullopt}, {"three", 5000, 5500, std::nullopt}}));
  EXPECT_EQ(t.segments[1].words, (std::vector<TranscriptWord>{{"two", 2000, 2400, std::nullopt}}));
}

TEST(OpenAiReply, EdgeTimesAndMissingParts) {
  VerboseTranscription v;
  v.text = "x";
  v.duration = 3.5f;
  v.segments = {{"a", 1.2345f, 2.0f, {}}, {"b", -0.5f, 1.0f, {}}};
  auto t = transcript_from_reply(v, "m");
  EXPECT_EQ(t.duration_secs, 3.5f);
  // 1.2345 s is cut to 1234 ms, and the negative start of the second segment becomes 0 instead of
  // wrapping around in an unsigned value.
  EXPECT_EQ(t.segments[0].start_ms, 1234u);
  EXPECT_EQ(t.segments[1].start_ms, 0u);

  VerboseTranscription words_only;
  words_only.text = "w";
  words_only.words = {{"w", 0.0f, 1.0f}};
  auto none = transcript_from_reply(words_only, "m");
  // Words are attached to segments, so without a segment they are dropped and none is made up for
  // them.
  EXPECT_TRUE(none.segments.empty());
}

}  // namespace
}  // namespace kelvo::stt_runtime_openai
