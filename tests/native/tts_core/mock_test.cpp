// The mock backend: silence by length, streamed in 100 ms pieces, a scripted realtime
// session, and the mock phonemizer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "tts_support/drain.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_core/mock.hpp"
#include "runtime/spawn.hpp"
#include <thread>

namespace kelvo::tts_core {
namespace {

using testing::run;

// Empties the stream before unwrapping a single item, so it only suits streams that come to an end
// by themselves, as a synthesis stream does after its final chunk.
std::vector<AudioChunk> chunks_of(ChunkStreamPtr s) {
  std::vector<AudioChunk> out;
  for (auto& item : run(testing::drain_items(std::move(s)))) out.push_back(item.value());
  return out;
}

// A count is needed because reading an open session past its queued events would wait instead of
// ending. Once the session is closed, n is only an upper limit, since an empty item stops the loop
// early.
std::vector<std::string> kinds_of(RealtimeStreamPtr s, std::size_t n) {
  // Reads exactly n events (the session's own stream does not end before close).
  auto read = [](RealtimeStreamPtr s, std::size_t n) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto next = s->next();
      auto item = co_await std::move(next);
      if (!item) break;
      out.emplace_back(realtime_event_kind(item->value()));
    }
    co_return out;
  };
  // The stream and the count go in as arguments, so the coroutine frame owns them for as long as
  // the read runs.
  return run(read(std::move(s), n));
}

TEST(MockTts, IdentityAndTable) {
  MockTts mock;
  EXPECT_EQ(mock.backend_kind(), TtsBackendKind::custom("mock"));
  EXPECT_EQ(mock.transport_kind(), stt_core::TransportKind::LocalModel);
  // Compares addresses, so the mock has to hand out the shared table itself and not an equal copy.
  EXPECT_EQ(&mock.capabilities(), &mock_capabilities());
}

// The cases pin a rate of 80 characters per second: 200 characters give 2.5 s, which is 40000
// samples at 16000 Hz. Two characters would give 0.025 s and are raised to the floor.
TEST(MockTts, SilenceFollowsTheLengthOfTheInput) {
  struct Case {
    SynthesisRequest request;
    // Added after the floor has been applied: "hi" gives 0.1 s + 0.25 s = 0.35 s, or 5600 samples.
    // Adding it first would give 0.275 s and 4400 samples.
    std::uint32_t extra_ms;
    std::size_t samples;
    float secs;
    std::uint32_t chars;
    // A library voice is reported by its id, even an empty one or one that is not in the mock's
    // table, such as "zzz". A described voice, a sound effect and a dialogue report none.
    std::optional<std::string> voice;
  };
  // Only speaker "a" has a voice. The missing entry for "b" must not fail the request, and the
  // voice of "a" must not turn up as the one used.
  requests::Dialogue dialogue;
  dialogue.script = {{"a", "hi"}, {"b", "hey"}};
  dialogue.speakers = {{"a", voice_library("alpha")}};
  const std::vector<Case> cases = {
      {text_request("hi", voice_library("alpha")), 0, 1600, 0.1f, 2, "alpha"},  // the 0.1 s floor
      {text_request(std::string(80, 'x'), voice_library("zzz")), 0, 16000, 1.0f, 80, "zzz"},
      {text_request(std::string(200, 'x'), voice_described("deep")), 0, 40000, 2.5f, 200, std::nullopt},
      {text_request("", voice_library("")), 0, 1600, 0.1f, 0, ""},
      {text_request("hi", voice_library("alpha")), 250, 5600, 0.35f, 2, "alpha"},
      {requests::SoundEffect{"rain", 9.0f, {}}, 0, 1600, 0.1f, 4, std::nullopt},
      {dialogue, 0, 1600, 0.1f, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    MockTts mock(16000, c.extra_ms);
    AudioOutput out = run(mock.synthesize(c.request)).value();
    EXPECT_EQ(out.samples.size(), c.samples);
    EXPECT_FLOAT_EQ(out.duration_secs, c.secs);
    EXPECT_EQ(out.characters_processed, c.chars);
    EXPECT_EQ(out.voice_id_used, c.voice);
    EXPECT_EQ(out.sample_rate, 16000u);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.model_id, "mock-tts-1");
    // The cost is an explicit zero. An unset optional would not compare equal to 0.0f.
    EXPECT_EQ(out.cost_usd, 0.0f);
    EXPECT_EQ(out.format, AudioFormat::pcm(16000, 1, stt_core::SampleFormat::F32));
    EXPECT_FALSE(out.container_bytes);
  }
}

TEST(MockTts, StreamsComeInHundredMillisecondPiecesTheLastFinal) {
  struct Case {
    std::string text;
    std::uint32_t rate;
    // Sizes are in bytes, four to a float sample: 100 ms at 16000 Hz is 1600 samples, so a full
    // piece is 6400 bytes.
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"hi", 16000, {6400}},
      {std::string(200, 'x'), 16000, std::vector<std::size_t>(25, 6400)},
      // 0.1 s at 8005 Hz is 800 samples, cut into pieces of 800.
      {"hi", 8005, {3200}},
      // 1.25 s at 16000 Hz: twelve full pieces and a short one.
      {std::string(100, 'x'), 16000, {6400, 6400, 6400, 6400, 6400, 6400, 6400, 6400, 6400, 6400, 6400, 6400, 3200}},
  };
  for (const Case& c : cases) {
    MockTts mock(c.rate);
    auto stream = run(mock.synthesize_stream(text_request(c.text, voice_library("alpha")))).value();
    EXPECT_EQ(&stream->capabilities(), &mock_capabilities());
    auto chunks = chunks_of(stream->events());
    // Stops here on a mismatch, because the loop below uses the chunk index to read the expected
    // sizes.
    ASSERT_EQ(chunks.size(), c.sizes.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].seq, i);
      EXPECT_EQ(chunks[i].bytes.size(), c.sizes[i]);
      EXPECT_EQ(chunks[i].is_final, i + 1 == chunks.size());
      EXPECT_TRUE(chunks[i].words.empty());
      // No byte differs from zero, which for 32-bit floats means that each sample is 0.0.
      EXPECT_EQ(chunks[i].bytes.view().find_first_not_of('\0'), std::string_view::npos);
    }
  }
}

TEST(MockTts, NoSamplesStreamAsOneEmptyFinalChunk) {
  // A sample rate of zero leaves nothing to cut into pieces, yet the reader still has to get a
  // chunk that carries the final mark.
  MockTts mock(0);
  auto stream = run(mock.synthesize_stream(text_request("hi", voice_library("alpha")))).value();
  auto chunks = chunks_of(stream->events());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].seq, 0u);
  EXPECT_TRUE(chunks[0].is_final);
  EXPECT_TRUE(chunks[0].bytes.empty());
  // With no samples the duration is a plain zero: neither the 0.1 s floor nor the result of a
  // division by the zero rate.
  EXPECT_EQ(run(mock.synthesize(text_request("hi", voice_library("alpha")))).value().duration_secs, 0.0f);
}

TEST(MockTts, EveryEventsCallReadsTheOneQueueAndCloseDropsWhatIsLeft) {
  MockTts mock;
  // 200 characters make 25 chunks, so 23 are still unread when the stream is closed below.
  auto stream = run(mock.synthesize_stream(text_request(std::string(200, 'x'), voice_library("alpha")))).value();
  auto first = stream->events();
  auto second = stream->events();
  auto one = run(first->next()).value().value();
  auto two = run(second->next()).value().value();
  EXPECT_EQ(one.seq, 0u);
  EXPECT_EQ(two.seq, 1u);
  ASSERT_TRUE(run(stream->close()));
  // Both views, and any later one, now end at once.
  EXPECT_FALSE(run(first->next()));
  EXPECT_FALSE(run(second->next()));
  EXPECT_FALSE(run(stream->events()->next()));
  // A second close succeeds as well, so callers need not remember whether they closed already.
  EXPECT_TRUE(run(stream->close()));
}

TEST(MockRealtime, EachCallAnswersWithItsFixedEvents) {
  MockTts mock;
  auto session = run(mock.open_realtime(RealtimeOptions{"v", "i", "en", 0.5f, json::Value{{"x", 1}}})).value();
  EXPECT_EQ(&session->capabilities(), &mock_capabilities());
  // The four calls are made before anyone reads, so their events have to wait in the session's
  // queue in call order.
  ASSERT_TRUE(run(session->push_audio(Bytes::copy("pcm"))));
  ASSERT_TRUE(run(session->commit_input()));
  ASSERT_TRUE(run(session->push_text("hello")));
  ASSERT_TRUE(run(session->interrupt()));

  auto events = session->events();
  auto read = [](RealtimeStream* s) -> Task<std::vector<RealtimeEvent>> {
    std::vector<RealtimeEvent> out;
    // Six is the exact total: one event each for the audio, the commit and the interrupt, and
    // three for the text. A seventh read would wait, as the session is still open.
    for (int i = 0; i < 6; ++i) {
      auto next = s->next();
      auto item = co_await std::move(next);
      out.push_back(std::move(item->value()));
    }
    co_return out;
  };
  // The coroutine only borrows the raw pointer. That holds because run returns after the read has
  // finished, while events is still alive.
  auto got = run(read(events.get()));
  using namespace realtime_events;
  ASSERT_EQ(std::get<InboundTranscript>(got[0]).text, "(mock transcript)");
  EXPECT_FALSE(std::get<InboundTranscript>(got[0]).is_final);
  EXPECT_TRUE(std::holds_alternative<UserSpeechEnded>(got[1]));
  EXPECT_EQ(std::get<OutboundText>(got[2]).text, "hello");
  EXPECT_TRUE(std::get<OutboundText>(got[2]).is_final);
  const AudioChunk& audio = std::get<AudioOut>(got[3]).chunk;
  EXPECT_EQ(audio.seq, 0u);
  EXPECT_TRUE(audio.is_final);
  EXPECT_EQ(audio.bytes.size(), 16000u);  // 250 ms of 4-byte floats at 16000 Hz
  EXPECT_TRUE(std::holds_alternative<Done>(got[4]));
  EXPECT_TRUE(std::holds_alternative<BargeIn>(got[5]));
}

TEST(MockRealtime, CloseDeliversWhatWasQueuedThenEndsAndLaterSendsGoNowhere) {
  MockTts mock(8000);
  auto session = run(mock.open_realtime({})).value();
  auto early = session->events();
  ASSERT_TRUE(run(session->commit_input()));
  ASSERT_TRUE(run(session->interrupt()));
  ASSERT_TRUE(run(session->close()));
  // Sending after close reports success but queues nothing, otherwise "outbound_text" would follow
  // "barge_in" in the list below.
  ASSERT_TRUE(run(session->push_text("after")));
  // Asks for ten and gets two: close lets the queued events out and then ends the stream. The
  // synthesis stream differs here, as its close drops what is unread.
  EXPECT_EQ(kinds_of(std::move(early), 10), (std::vector<std::string>{"user_speech_ended", "barge_in"}));
  EXPECT_TRUE(kinds_of(session->events(), 10).empty());
  EXPECT_TRUE(run(session->close()));
}

TEST(MockRealtime, TwoViewsShareTheQueueEachEventOnce) {
  MockTts mock;
  auto session = run(mock.open_realtime({})).value();
  // One text queues three events. The first view takes one of them and the second finds the other
  // two, with no copy kept for either view.
  ASSERT_TRUE(run(session->push_text("x")));
  auto a = session->events();
  auto b = session->events();
  EXPECT_EQ(kinds_of(std::move(a), 1), std::vector<std::string>{"outbound_text"});
  EXPECT_EQ(kinds_of(std::move(b), 2), (std::vector<std::string>{"audio_out", "done"}));
}

TEST(MockPhonemizer, WhiteSpaceGoesAndEveryOtherCharacterIsAToken) {
  struct Case {
    std::string text;
    // In each case this equals the tokens joined together, with nothing between them.
    std::string ipa;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"a b\tc", "abc", {"a", "b", "c"}},
      {"", "", {}},
      {" \n\r\v\f", "", {}},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE are white space; é is one token.
      {"x\u00a0y\u3000\u0085\u00e9", "xy\u00e9", {"x", "y", "\u00e9"}},
      // ZERO WIDTH SPACE is not White_Space.
      {"a\u200bb", "a\u200bb", {"a", "\u200b", "b"}},
  };
  MockPhonemizer p;
  for (const Case& c : cases) {
    PhonemizedText got = run(p.phonemize(c.text, "en-us")).value();
    EXPECT_EQ(got.ipa, c.ipa);
    EXPECT_EQ(got.tokens, c.tokens);
  }
}

}  // namespace
}  // namespace kelvo::tts_core

namespace kelvo::tts_core {
namespace {

TEST(MockRealtime, AnAbortedReadLosesNoEvent) {
  MockTts mock;
  auto session = run(mock.open_realtime({}));
  // Held as a shared_ptr so that the spawned task and the test use the same view, which must
  // outlive the aborted task to be read again.
  std::shared_ptr<RealtimeStream> events = session.value()->events();
  // The lambda is a temporary that is gone once this statement ends, so a captured stream would
  // dangle when the task resumes. As a parameter it is kept in the coroutine frame.
  auto waiting = runtime::spawn_here_with_locals(testing::test_pool(), runtime::TaskLocals(), [](std::shared_ptr<RealtimeStream> s) -> Task<bool> {
    auto next = s->next();
    auto item = co_await std::move(next);
    co_return item.has_value();
  }(events));
  // Gives the task time to reach next() and wait on the empty queue, so that the abort hits a
  // pending read and not a task that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  waiting.abort();
  auto joined = runtime::block_on(testing::test_pool(), waiting.join());
  EXPECT_FALSE(joined.has_value() && joined->has_value());
  // Queued only after the aborted read is over. If that read were still registered as a waiter it
  // could swallow the event, and the next read would not get it.
  ASSERT_TRUE(run(session.value()->interrupt()));
  auto got = run(events->next());
  ASSERT_TRUE(got);
  EXPECT_EQ(realtime_event_kind(got->value()), "barge_in");
}

}  // namespace
}  // namespace kelvo::tts_core
