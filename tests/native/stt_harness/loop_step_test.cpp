/*
 * Runs the voice loop one step at a time against an in-memory channel and checks what that step
 * commits, publishes and returns. A test queues stream items into a World, calls step once or
 * twice, then reads the conversation and the drained event names. Items have to be queued before
 * step runs, because the step handles what is already waiting as one batch. The later tests call
 * the overlap rule and the policy parser directly, without a World.
 */
#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "stt_diarize_sherpa/mock_diarizer.hpp"
#include "stt_harness/loop_step.hpp"

namespace kelvo::stt_harness {
namespace {

using kelvo::testing::run;
using stt_core::DiarizationSpan;
using stt_core::SpeakerTag;
using stt_core::StreamEvent;
using stt_core::StreamItem;
using stt_core::SttError;
using stt_core::TranscriptSegment;
namespace se = stt_core::stream_events;

// One step's world: the item channel, the conversation, the diarization context and a
// subscriber of the published events.
struct World {
  SttConversation conversation;
  std::optional<runtime::mpsc::Sender<StreamItem>> items_tx;
  std::optional<ItemReceiver> items;
  DiarizationContext diarization;
  EventSender events;
  runtime::broadcast::Receiver<SttHarnessEvent> seen;

  // Members initialise in declaration order, so events has to stay declared above seen.
  // Subscribing here, before any step runs, means that no published event is missed.
  explicit World(DiarizationPolicy policy = DiarizationPolicy::backend())
      : events(make()), seen(events.subscribe()) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<StreamItem>();
    items_tx.emplace(std::move(tx));
    items.emplace(std::move(rx));
    diarization.policy = std::move(policy);
  }
  // Only the sender half of the new channel is kept. The receiver made with it is dropped, and
  // seen subscribes for itself.
  static EventSender make() { return std::move(runtime::broadcast::channel<SttHarnessEvent>(512).value().first); }

  void send(StreamEvent e) { (void)items_tx->try_send(StreamItem(std::move(e))); }
  // The error travels in the same queue as the events, so the step meets it after everything sent
  // before it.
  void fail(SttError e) { (void)items_tx->try_send(StreamItem(boost::system::in_place_error, std::move(e))); }
  // Destroying the sender closes the channel. send and fail dereference items_tx, so neither may
  // be called after this.
  void close() { items_tx.reset(); }

  HarnessResult<SttStepOutcome> step(stt_voice::VoiceMode mode) {
    // The strategy is new for each call, so whatever has to last from one step to the next lives
    // in the conversation, the channel and the diarization context.
    VoiceLoopStrategy strategy(mode);
    return run(strategy.step(StepContext{conversation, *items, diarization, events}));
  }
  // Drains the receiver until nothing can be read, so a second call would return only events
  // published since the first.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (;;) {
      auto e = seen.try_recv();
      if (!e) return out;
      out.push_back(std::string(harness_event_kind(*e)));
    }
  }
};

TEST(LoopStep, ABurstOfPartialsAndAnUtteranceEndCommitsTheLatestPartial) {
  // Both modes commit the same turn; they differ only in whether the partials are published.
  for (auto mode : {stt_voice::VoiceMode::live(), stt_voice::VoiceMode::turn_based(800)}) {
    World w;
    w.send(se::Partial{"hel", 0, 1200, {}});
    w.send(se::Partial{"hello there", 0, 2500, {{"hello", 0, 900, {}}}});
    w.send(se::UtteranceEnd{3000});
    auto out = w.step(mode);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, SttStepOutcome::next("committed:1"));
    ASSERT_EQ(w.conversation.turns.size(), 1u);
    const SttTurn& t = w.conversation.turns[0];
    EXPECT_EQ(t.text, "hello there");
    EXPECT_EQ(t.start_ms, 0u);
    // The turn ends where its last partial ended, at 2500 ms. The 3000 ms of the utterance end go
    // into total_audio_secs instead, as 3.0.
    EXPECT_EQ(t.end_ms, 2500u);
    EXPECT_EQ(t.words.size(), 1u);
    // A partial carries no confidence and no speaker, so a turn made from one has neither.
    EXPECT_FALSE(t.confidence);
    EXPECT_EQ(t.speaker, TurnSpeaker::unknown());
    EXPECT_EQ(w.conversation.total_audio_secs, 3.0f);
    if (mode.is_live()) {
      EXPECT_EQ(w.published(), (std::vector<std::string>{"partial", "partial", "utterance_committed", "utterance_end"}));
    } else {
      EXPECT_EQ(w.published(), (std::vector<std::string>{"utterance_committed", "utterance_end"}));
    }
  }
}

TEST(LoopStep, AFinalReplacesThePendingPartial) {
  World w;
  w.send(se::Partial{"draft", 0, 100, {}});
  w.send(se::Final{TranscriptSegment{"final", 0, 400, {}, std::nullopt, 0.9f}});
  w.send(se::UtteranceEnd{500});
  // Queued behind the utterance end but still handled in the same step, so its event comes out
  // last.
  w.send(se::Metadata{json::Value("m")});
  auto out = w.step(stt_voice::VoiceMode::turn_based(800));
  // A count of 1 shows that the draft was replaced and not committed as a turn of its own.
  EXPECT_EQ(out->label, "committed:1");
  ASSERT_EQ(w.conversation.turns.size(), 1u);
  EXPECT_EQ(w.conversation.turns[0].text, "final");
  EXPECT_EQ(w.conversation.turns[0].confidence, 0.9f);
  EXPECT_EQ(w.published(), (std::vector<std::string>{"utterance_committed", "utterance_end", "metadata"}));
}

TEST(LoopStep, SpeakersByPolicy) {
  // turn_before is sent as a speaker turn ahead of the final; segment_speaker is the tag on the
  // final itself.
  struct Case {
    DiarizationPolicy policy;
    std::optional<SpeakerTag> turn_before;
    std::optional<SpeakerTag> segment_speaker;
    TurnSpeaker expected;
  };
  // Under backend the segment's own tag wins, and the preceding speaker turn fills in when there
  // is none: 5 beats 2, but 2 is used alone. Under off the segment's tag is ignored, while a
  // speaker turn still counts.
  const Case cases[] = {
      {DiarizationPolicy::backend(), SpeakerTag{2, std::nullopt}, std::nullopt, TurnSpeaker::diarized({2, std::nullopt})},
      {DiarizationPolicy::backend(), SpeakerTag{2, std::nullopt}, SpeakerTag{5, "E"}, TurnSpeaker::diarized({5, "E"})},
      {DiarizationPolicy::off(), std::nullopt, SpeakerTag{1, std::nullopt}, TurnSpeaker::unknown()},
      {DiarizationPolicy::off(), SpeakerTag{3, "C"}, SpeakerTag{1, std::nullopt}, TurnSpeaker::diarized({3, "C"})},
  };
  for (const auto& c : cases) {
    World w(c.policy);
    if (c.turn_before) w.send(se::SpeakerTurn{*c.turn_before, 10});
    w.send(se::Final{TranscriptSegment{"x", 0, 100, {}, c.segment_speaker, std::nullopt}});
    // The final commits a turn by itself; no utterance end is needed.
    ASSERT_TRUE(w.step(stt_voice::VoiceMode::live()));
    ASSERT_EQ(w.conversation.turns.size(), 1u);
    EXPECT_EQ(w.conversation.turns[0].speaker, c.expected);
  }
}

TEST(LoopStep, ABatchHoldingAnErrorIsDroppedWhole) {
  World w;
  w.send(se::Final{TranscriptSegment{"one", 0, 1, {}, {}, {}}});
  w.send(se::Partial{"two", 0, 2, {}});
  w.fail(SttError::transport("ws recv: gone"));
  auto out = w.step(stt_voice::VoiceMode::live());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "stt error: transport error: ws recv: gone");
  // The final and the partial came before the error, yet neither leaves a trace, so a batch must
  // be checked for errors before any of it is applied.
  EXPECT_TRUE(w.published().empty());
  EXPECT_TRUE(w.conversation.turns.empty());
}

TEST(LoopStep, AClosedChannelIsTheEndOnEveryCall) {
  World w;
  w.close();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*w.step(stt_voice::VoiceMode::live()), SttStepOutcome::finished("stream_closed"));
  World partial_only;
  // This channel stays open, so the step reports the partial it handled and not an end of stream.
  partial_only.send(se::Partial{"p", 0, 1, {}});
  EXPECT_EQ(partial_only.step(stt_voice::VoiceMode::live())->label, "partials");
}

TEST(LoopStep, TheLayeredDiarizerSeesTheAudioBufferedSinceTheLastFinal) {
  World w(DiarizationPolicy::layered_mock());
  auto [tap_tx, tap_rx] = runtime::mpsc::unbounded_channel<TapChunk>();
  w.diarization.tap.emplace(std::move(tap_rx));
  // 5 s at 1000 Hz: spans 0-2500 (speaker 0) and 2500-5000 (speaker 1).
  (void)tap_tx.try_send(TapChunk{std::vector<float>(3000, 0.0f), 1000});
  (void)tap_tx.try_send(TapChunk{std::vector<float>(2000, 0.0f), 0});  // a rate of 0 keeps the earlier rate
  // The segment lies wholly inside 2500-5000, so it overlaps speaker 1 by 1800 ms and speaker 0 by
  // nothing. The layered result replaces the backend's tag 9.
  w.send(se::Final{TranscriptSegment{"late", 3000, 4800, {}, SpeakerTag{9, "backend"}, std::nullopt}});
  ASSERT_TRUE(w.step(stt_voice::VoiceMode::live()));
  EXPECT_EQ(w.conversation.turns[0].speaker, TurnSpeaker::diarized({1, "speaker_1"}));
  // A final uses up the buffered audio, but the rate stays for chunks that arrive later.
  EXPECT_TRUE(w.diarization.buffer.empty());
  EXPECT_EQ(w.diarization.buffer_rate, 1000u);

  // Nothing buffered since: the diarizer finds no spans and the segment keeps its own speaker.
  w.send(se::Final{TranscriptSegment{"next", 5000, 6000, {}, SpeakerTag{4, std::nullopt}, std::nullopt}});
  ASSERT_TRUE(w.step(stt_voice::VoiceMode::live()));
  EXPECT_EQ(w.conversation.turns[1].speaker, TurnSpeaker::diarized({4, std::nullopt}));
}

TEST(SpeakerOverlap, TheLargestOverlapWinsAndTiesGoToTheFirst) {
  // buffered is the length of the buffered audio in milliseconds, which stands in for the
  // segment's end when start and end are both 0.
  struct Case {
    std::uint32_t start, end, buffered;
    std::vector<DiarizationSpan> spans;
    std::optional<std::uint8_t> speaker;
  };
  // In the first row 1000-3000 shares 500 ms with speaker 0 and 1500 ms with speaker 1, so 1 wins.
  // In the second both share 1000 ms and the earlier span wins. The third lies beyond every span
  // and falls back to the first.
  const Case cases[] = {
      {1000, 3000, 0, {{0, 1500, 0, {}}, {1500, 4000, 1, {}}}, 1},
      {1000, 3000, 0, {{0, 2000, 0, {}}, {2000, 4000, 1, {}}}, 0},
      {5000, 6000, 0, {{0, 2500, 3, {}}}, 3},
      {0, 0, 2000, {{0, 500, 0, {}}, {500, 3000, 1, {}}}, 1},   // measured against 0-2000
      {0, 0, 0, {{0, 5, 6, {}}, {5, 10, 7, {}}}, 6},             // window 0-1
      {0, 0, 2000, {{2500, 3000, 5, {}}}, 5},                    // no overlap: the first span
      {1000, 2000, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The old tag 99 appears in no span, so it shows whether the call replaced the speaker or left
    // it alone.
    TranscriptSegment seg{"s", c.start, c.end, {}, SpeakerTag{99, "old"}, std::nullopt};
    assign_speaker_by_overlap(seg, c.spans, c.buffered);
    if (!c.speaker) {
      EXPECT_EQ(seg.speaker, (SpeakerTag{99, "old"}));
      continue;
    }
    EXPECT_EQ(seg.speaker, (SpeakerTag{*c.speaker, "speaker_" + std::to_string(*c.speaker)})) << c.start << "-" << c.end;
  }
}

TEST(DiarizationPolicies, TextFormsAndStartedNames) {
  struct Case {
    std::string_view text;
    std::string_view started;
  };
  const Case cases[] = {{"off", "off"}, {"backend", "backend"}, {"layered_mock", "layered"}};
  for (const auto& c : cases) {
    auto p = parse_diarization_policy(c.text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->started_name(), c.started);
  }
  EXPECT_TRUE(parse_diarization_policy("layered_mock")->diarizer);
  // Matching is case-sensitive, and the message quotes the text exactly as given.
  auto bad = parse_diarization_policy("Layered_Mock");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown diarization policy \"Layered_Mock\"; expected off|backend|layered_mock");
}

}  // namespace
}  // namespace kelvo::stt_harness
