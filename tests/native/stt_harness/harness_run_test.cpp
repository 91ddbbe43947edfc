/*
 * Runs whole harness sessions and checks what comes out: the conversation, the broadcast harness
 * events and the iteration trace on the event bus. Audio goes from the source through decoding and
 * downmixing into chunks pushed to a session, and the session's events come back as turns. The
 * mock runtime answers by itself, while with the scripted runtime a test sends events through its
 * feed and reads the pushes and calls from its log. Receivers must subscribe before the run, as
 * earlier events are not replayed to them.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "speech_support/audio_fixtures.hpp"
#include "speech_support/scripted_session.hpp"
#include "stt_core/mock_runtime.hpp"
#include "stt_harness/harness.hpp"

namespace kelvo::stt_harness {
namespace {

using kelvo::testing::run;
using kelvo::testing::ScriptedRuntime;
using stt_core::StreamEvent;
using stt_core::StreamItem;
using stt_core::SttError;
using stt_core::TranscriptSegment;
namespace se = stt_core::stream_events;
using namespace std::chrono_literals;

SttHarnessSpec spec(DiarizationPolicy policy = DiarizationPolicy::backend(), stt_voice::VoiceMode mode = stt_voice::VoiceMode::turn_based(800)) {
  SttHarnessSpec s;
  s.id = "meeting";
  s.version = semver::parse("0.1.0").value();
  s.diarization = std::move(policy);
  s.voice_mode = mode;
  return s;
}

std::shared_ptr<SttHarness> harness(SttHarnessSpec s, stt_core::SttRuntimePtr rt, stt_core::AudioInput audio) {
  // Built before the return statement because that moves s away, and the order in which arguments
  // are evaluated is not fixed.
  auto loop = std::make_unique<VoiceLoopStrategy>(s.voice_mode);
  return std::make_shared<SttHarness>(std::move(s), std::move(rt), std::move(audio), std::move(loop), std::make_unique<NeverTerminate>());
}

// Every sample is 0.1 in one channel; only the length and the rate matter to these tests.
stt_core::AudioInput seconds_of_pcm(double seconds, std::uint32_t rate = 16000) {
  return stt_core::audio_pcm(std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.1f), rate, 1);
}

// Takes only what is already waiting and never blocks, so call it once the run is over.
std::vector<SttHarnessEvent> received(runtime::broadcast::Receiver<SttHarnessEvent>& rx) {
  std::vector<SttHarnessEvent> out;
  for (;;) {
    auto e = rx.try_recv();
    if (!e) return out;
    out.push_back(*e);
  }
}

std::vector<std::string> kinds(const std::vector<SttHarnessEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(harness_event_kind(e));
  return out;
}

TEST(HarnessRun, TheMockRuntimeGivesOneCommittedTurn) {
  auto rt = std::make_shared<stt_core::MockSttRuntime>(std::nullopt, std::string("en"));
  auto h = harness(spec(), rt, seconds_of_pcm(1.0));
  auto rx = h->subscribe();
  std::vector<Event> trace;
  h->event_bus().subscribe([&trace](const Event& e) { trace.push_back(e); });
  auto conv = run(SttHarness::run(h));
  ASSERT_TRUE(conv) << conv.error().display();
  // A find at position 0 is a prefix test; the rest of the run id differs between runs.
  EXPECT_EQ(conv->id.rfind("meeting:run-", 0), 0u);
  EXPECT_EQ(conv->backend->name(), "mock");
  // The runtime was given "en", yet the streamed conversation has no language.
  EXPECT_FALSE(conv->language);
  EXPECT_FALSE(conv->model_id);
  ASSERT_EQ(conv->turns.size(), 1u);
  // The turn comes from the Final that finish queues, and that text says 0 bytes whatever was
  // pushed.
  EXPECT_EQ(conv->turns[0].text, "mock transcript (0 bytes)");
  EXPECT_EQ(conv->turns[0].confidence, 1.0f);

  auto events = received(rx);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"started", "utterance_committed", "finished"}));
  EXPECT_EQ(json::dump(to_json(events.front())), R"({"backend":"mock","diarization":"backend","kind":"started"})");
  const auto& fin = std::get<harness_events::Finished>(events.back());
  EXPECT_EQ(fin.reason, "stream_end");
  EXPECT_EQ(fin.turn_count, 1u);

  ASSERT_GE(trace.size(), 3u);
  // Without "meeting:", the conversation id is the run id that each trace event must carry.
  const std::string run_id = conv->id.substr(std::string("meeting:").size());
  std::vector<std::string> labels;
  for (const auto& e : trace) {
    const auto& it = std::get<events::HarnessIteration>(e.kind);
    EXPECT_EQ(it.harness_id, "meeting");
    EXPECT_EQ(it.budget_remaining_tokens, 0u);
    EXPECT_EQ(e.run_id, run_id);
    EXPECT_FALSE(e.parent_run_id);
    labels.push_back(it.outcome);
  }
  EXPECT_EQ(labels.front(), "stt_open");
  EXPECT_EQ(labels.back(), "done:stream_closed");
  EXPECT_EQ(std::get<events::HarnessIteration>(trace.front().kind).iteration, 0u);
  // How many iterations fall between the first and last is left open, so only their labels are
  // checked.
  for (std::size_t i = 1; i + 1 < labels.size(); ++i) EXPECT_TRUE(labels[i] == "partials" || labels[i] == "committed:1") << labels[i];
}

TEST(HarnessRun, TheSessionIsOpenedInTheSourcesFormatAndFedItsChunks) {
  ScriptedRuntime* raw = nullptr;
  auto rt = std::make_shared<ScriptedRuntime>();
  raw = rt.get();
  // 3200 interleaved samples in two channels are 1600 mono samples. At 8000 Hz they make two
  // chunks of 800, or 100 ms, and each is 1600 bytes as 16-bit samples.
  auto h = harness(spec(), rt, stt_core::audio_pcm(std::vector<float>(3200, 0.5f), 8000, 2));
  rt->feed().reset();  // the session reports nothing
  auto conv = run(SttHarness::run(h));
  ASSERT_TRUE(conv) << conv.error().display();
  // The session is opened with one channel although the source has two, since it receives the
  // downmixed audio.
  EXPECT_EQ(raw->last_options()->format, stt_core::AudioFormat::pcm(8000, 1, stt_core::SampleFormat::I16));
  auto pushes = raw->log()->pushed();
  ASSERT_EQ(pushes.size(), 2u);  // 1600 mono samples in chunks of 800
  EXPECT_EQ(pushes[0].size(), 1600u);
  EXPECT_EQ(raw->log()->finishes, 1);
  // One finish and one close per run, even when the session reports nothing.
  EXPECT_EQ(raw->log()->closes, 1);
}

TEST(HarnessRun, DiarizationWarningsComeBeforeStarted) {
  struct Case {
    DiarizationPolicy policy;
    bool backend_diarizes;
    std::vector<std::string> warnings;
  };
  // Differs from the mock's table only in diarization, so any change in warnings comes from that
  // field.
  stt_core::Capabilities no_diarization = stt_core::mock_capabilities();
  no_diarization.diarization = stt_core::DiarizationSupport::None;
  // A warning appears when policy and backend disagree: backend diarization that is not there, or
  // a layered diarizer on top of one that already labels speakers. Turning diarization off draws
  // none here.
  const Case cases[] = {
      {DiarizationPolicy::backend(), false, {std::string(kNoBackendDiarization)}},
      {DiarizationPolicy::backend(), true, {}},
      {DiarizationPolicy::layered_mock(), true, {std::string(kAlreadyDiarizes)}},
      {DiarizationPolicy::layered_mock(), false, {}},
      {DiarizationPolicy::off(), false, {}},
  };
  for (const auto& c : cases) {
    auto rt = std::make_shared<ScriptedRuntime>(false, c.backend_diarizes ? stt_core::mock_capabilities() : no_diarization);
    rt->feed().reset();
    auto h = harness(spec(c.policy), rt, seconds_of_pcm(0.1));
    auto rx = h->subscribe();
    ASSERT_TRUE(run(SttHarness::run(h)));
    auto events = received(rx);
    std::vector<std::string> warnings;
    // Declared outside the loop so that afterwards it points at the first event that is not a
    // warning, which must be "started".
    std::size_t i = 0;
    for (; i < events.size(); ++i) {
      auto* w = std::get_if<harness_events::DiarizationWarning>(&events[i]);
      if (w == nullptr) break;
      warnings.push_back(w->detail);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(harness_event_kind(events.at(i)), "started");
  }
  EXPECT_EQ(kNoBackendDiarization, "backend diarization requested, but the backend reports DiarizationSupport::None \u2014 turns will have no speaker");
}

TEST(HarnessRun, AHarnessRunsOnce) {
  auto rt = std::make_shared<stt_core::MockSttRuntime>(std::nullopt, std::nullopt);
  auto ok = harness(spec(), rt, seconds_of_pcm(0.1));
  ASSERT_TRUE(run(SttHarness::run(ok)));
  // The first run takes the audio out of the harness, so a second has nothing to feed and fails as
  // a configuration error.
  auto again = run(SttHarness::run(ok));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "configuration error: audio source already consumed by a previous run()");

  // These bytes cannot be probed as WAV, so the run fails while decoding, before "started" is
  // sent. The source is used up all the same, and trying again gives the configuration error
  // rather than the decode error.
  auto bad = harness(spec(), rt, stt_core::audio_bytes(stt_core::Bytes::copy("garbage"), stt_core::AudioFormat::of(stt_core::AudioFormat::Kind::Wav)));
  auto rx = bad->subscribe();
  auto failed = run(SttHarness::run(bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("stt error: audio decode failed: probe: ", 0), 0u);
  EXPECT_TRUE(received(rx).empty());
  EXPECT_EQ(run(SttHarness::run(bad)).error().display(), "configuration error: audio source already consumed by a previous run()");
}

TEST(HarnessRun, EncodedAudioIsDecodedAndDownmixedFirst) {
  auto rt = std::make_shared<ScriptedRuntime>();
  ScriptedRuntime* raw = rt.get();
  rt->feed().reset();
  // 88200 interleaved samples become 44100 mono ones, which in chunks of 4410 (100 ms) make the
  // ten pushes expected below.
  std::string wav = kelvo::testing::wav_i16(std::vector<std::int16_t>(44100 * 2, 1000), 2, 44100);  // 1 s stereo
  auto h = harness(spec(), rt, stt_core::audio_bytes(stt_core::Bytes::adopt(std::move(wav)), stt_core::AudioFormat::of(stt_core::AudioFormat::Kind::Wav)));
  ASSERT_TRUE(run(SttHarness::run(h)));
  EXPECT_EQ(raw->last_options()->format, stt_core::AudioFormat::pcm(44100, 1, stt_core::SampleFormat::I16));
  EXPECT_EQ(raw->log()->pushed().size(), 10u);
}

TEST(HarnessRun, AnEmptyRecordingFinishesAtOnce) {
  auto rt = std::make_shared<stt_core::MockSttRuntime>(std::string("nothing said"), std::nullopt);
  // No samples are available, yet finishing the session still queues a Final, so there is one turn
  // with the fixed text.
  auto h = harness(spec(), rt, stt_core::audio_pcm({}, 16000, 1));
  auto conv = run(SttHarness::run(h));
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->turns.size(), 1u);
  EXPECT_EQ(conv->turns[0].text, "nothing said");
  // Subscribing after the run shows that past events are not replayed.
  auto late = h->subscribe();
  EXPECT_TRUE(received(late).empty());
}

TEST(HarnessRun, ASessionErrorFailsTheRunWithoutAFinishedEvent) {
  auto rt = std::make_shared<ScriptedRuntime>();
  (void)rt->feed()->try_send(StreamItem(StreamEvent(se::Partial{"p", 0, 10, {}})));
  (void)rt->feed()->try_send(StreamItem(boost::system::in_place_error, SttError::transport("ws parse: bad")));
  // The partial and the error are both queued before the run starts, so the outcome does not
  // depend on thread timing.
  auto h = harness(spec(), rt, seconds_of_pcm(0.5));
  auto rx = h->subscribe();
  auto conv = run(SttHarness::run(h));
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error().display(), "stt error: transport error: ws parse: bad");
  // Events sent before the error may still be there; only "finished" must be missing.
  for (const auto& e : received(rx)) EXPECT_NE(harness_event_kind(e), "finished");
}

// A session that hands its queue out once still delivers what arrives after the first drain:
// the actor keeps one stream for the whole session.
TEST(HarnessRun, ASessionThatHandsOutItsQueueOnceDeliversEverything) {
  auto rt = std::make_shared<ScriptedRuntime>(true);
  ScriptedRuntime* raw = rt.get();
  auto feeder = std::thread([raw] {
    // Waits for three pushes so that "one" arrives while audio is flowing. The wait is bounded at
    // about 400 ms, so a stuck harness fails the checks instead of looping here for good.
    for (int i = 0; i < 200 && raw->log()->pushed().size() < 3; ++i) std::this_thread::sleep_for(2ms);
    (void)raw->feed()->try_send(StreamItem(StreamEvent(se::Final{TranscriptSegment{"one", 0, 100, {}, {}, {}}})));
    // "two" is held back until finish was called, which tests that the stream is still read after
    // the last chunk.
    for (int i = 0; i < 200 && raw->log()->finishes == 0; ++i) std::this_thread::sleep_for(2ms);
    (void)raw->feed()->try_send(StreamItem(StreamEvent(se::Final{TranscriptSegment{"two", 100, 200, {}, {}, {}}})));
    // Releasing the feed after the last event ends the session's stream, which lets the run
    // complete.
    raw->feed().reset();
  });
  auto h = harness(spec(), rt, seconds_of_pcm(2.0));
  auto conv = run(SttHarness::run(h));
  // Join before any ASSERT, because a failed one returns early and destroying a joinable thread
  // terminates the program.
  feeder.join();
  ASSERT_TRUE(conv) << conv.error().display();
  ASSERT_EQ(conv->turns.size(), 2u);
  EXPECT_EQ(conv->turns[1].text, "two");
  // A second call to events would find the queue already handed out, so one call must serve the
  // whole session.
  EXPECT_EQ(raw->log()->events_calls, 1);
}

TEST(HarnessRun, LayeredMockDiarizationLabelsTurns) {
  auto rt = std::make_shared<ScriptedRuntime>(false);
  (void)rt->feed();
  ScriptedRuntime* raw = rt.get();
  auto feeder = std::thread([raw] {
    // Waiting for finish means that all 5 s of audio have been pushed before the segment arrives.
    for (int i = 0; i < 500 && raw->log()->finishes == 0; ++i) std::this_thread::sleep_for(2ms);
    (void)raw->feed()->try_send(StreamItem(StreamEvent(se::Final{TranscriptSegment{"late words", 3000, 4900, {}, {}, {}}})));
    raw->feed().reset();
  });
  auto h = harness(spec(DiarizationPolicy::layered_mock()), rt, seconds_of_pcm(5.0));
  auto conv = run(SttHarness::run(h));
  feeder.join();
  ASSERT_TRUE(conv) << conv.error().display();
  ASSERT_EQ(conv->turns.size(), 1u);
  // With mock spans of 2.5 s and two speakers, 0 to 2500 ms belongs to speaker 0 and 2500 to 5000
  // ms to speaker 1. The segment from 3000 to 4900 ms lies wholly in the second span.
  EXPECT_EQ(conv->turns[0].speaker, TurnSpeaker::diarized({1, "speaker_1"}));
}

}  // namespace
}  // namespace kelvo::stt_harness
