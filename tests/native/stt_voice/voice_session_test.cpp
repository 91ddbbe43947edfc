/*
 * Tests how a voice session turns a stream of speech events into voice events, and how its
 * background task ends. The Fixture feeds a scripted stream through a channel; the session's task
 * reads it, applies the voice mode, and passes results on through a bounded channel that the test
 * reads with next. Turn-based mode holds the latest partial text until an utterance or the stream
 * ends, while live mode passes partials on at once. The log shared with the scripted stream counts
 * the items taken, which lets tests wait for the task's progress. Mode parsing, event formats and
 * the energy detector are covered at the end.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "core/format.hpp"
#include "speech_support/scripted_session.hpp"
#include "stt_voice/energy_vad.hpp"
#include "stt_voice/voice_session.hpp"

namespace kelvo::stt_voice {
namespace {

using kelvo::testing::run;
using kelvo::testing::ScriptedLog;
using kelvo::testing::ScriptedSession;
using kelvo::testing::test_pool;
using stt_core::SpeakerTag;
using stt_core::StreamEvent;
using stt_core::StreamItem;
using stt_core::SttError;
using stt_core::TranscriptSegment;
using stt_core::TranscriptWord;
namespace se = stt_core::stream_events;
using namespace voice_events;
using namespace std::chrono_literals;

// The order of the members matters. The session is initialised by calling open, which uses log and
// fills feed, so both must be declared before it.
struct Fixture {
  std::shared_ptr<ScriptedLog> log = std::make_shared<ScriptedLog>();
  std::optional<stt_core::ItemSender> feed;
  VoiceSession session;

  explicit Fixture(VoiceMode mode) : session(open(mode)) {}

  VoiceSession open(VoiceMode mode) {
    // Unbounded, so a test can queue its whole script before it reads anything.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<StreamItem>();
    feed.emplace(std::move(tx));
    return VoiceSession::open(test_pool().executor(), std::make_unique<ScriptedSession>(log, std::move(rx), false), mode);
  }
  // The outcome is ignored because the session may have stopped reading already, as it does after
  // a stream error.
  void send(StreamEvent e) { (void)feed->try_send(StreamItem(std::move(e))); }
  void fail(SttError e) { (void)feed->try_send(StreamItem(boost::system::in_place_error, std::move(e))); }
  // Drops the only sender, which ends the stream. Without this, or a stream error or close, drain
  // would wait forever.
  void end() { feed.reset(); }

  // Every item until the channel ends; errors as their display text.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      // An empty result means that the session is over; an error is an item like any other, and
      // reading goes on after it.
      auto item = run(session.next());
      if (!item) return out;
      out.push_back(*item ? repr(**item) : "error: " + item->error().display());
    }
  }
};

se::Partial partial(std::string text, std::vector<TranscriptWord> words = {}) { return se::Partial{std::move(text), 0, 0, std::move(words)}; }

TEST(VoiceSession, TurnBasedModeCommitsThePendingTextAtAnUtteranceEnd) {
  Fixture f(VoiceMode::turn_based(700));
  f.send(partial("hel"));
  // Replaces "hel" instead of adding to it, so only "hello" is committed.
  f.send(partial("hello"));
  f.send(se::UtteranceEnd{1200});
  f.send(se::UtteranceEnd{1500});  // nothing pending now
  f.end();
  // The silence event carries the mode's 700 ms when a turn was committed and 0 when nothing was
  // pending. The times in the utterance ends, 1200 and 1500, don't appear in it.
  auto items = f.drain();
  EXPECT_EQ(items, (std::vector<std::string>{"VoiceEvent.UserTurn(\"hello\")", "VoiceEvent.SilenceDetected(700ms)",
                                             "VoiceEvent.SilenceDetected(0ms)"}));
}

TEST(VoiceSession, TheCommittedTurnOfAnUtteranceEndHasABareSegment) {
  Fixture f(VoiceMode::turn_based(700));
  // The word has times and a confidence so that the test can show them missing from the committed
  // turn, whose segment is built from the text alone.
  f.send(partial("hello", {{"hello", 10, 20, 0.9f}}));
  f.send(se::UtteranceEnd{1200});
  f.end();
  auto first = run(f.session.next());  // the interim word
  auto turn = run(f.session.next());
  ASSERT_TRUE(turn && *turn);
  EXPECT_EQ(std::get<UserTurn>(**turn), (UserTurn{"hello", TranscriptSegment{"hello", 0, 0, {}, std::nullopt, std::nullopt}}));
  EXPECT_EQ(json::dump(to_json(**turn)),
            R"({"kind":"user_turn","segment":{"confidence":null,"end_ms":0,"speaker":null,"start_ms":0,"text":"hello","words":[]},"text":"hello"})");
}

// Live mode leaves turns to the finals, so the utterance end yields only a silence of 0 ms, even
// after partials.
TEST(VoiceSession, LiveModePassesPartialsOnAndNeverCommitsThem) {
  Fixture f(VoiceMode::live());
  f.send(partial("he"));
  f.send(partial("hey"));
  f.send(se::UtteranceEnd{900});
  f.end();
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"VoiceEvent.PartialTranscript(\"he\")", "VoiceEvent.PartialTranscript(\"hey\")",
                                                  "VoiceEvent.SilenceDetected(0ms)"}));
}

TEST(VoiceSession, FinalsSpeakersWordsAndMetadata) {
  for (VoiceMode mode : {VoiceMode::live(), VoiceMode::turn_based(800)}) {
    Fixture f(mode);
    // Each word is reported separately, ahead of the partial text itself, and in both modes.
    f.send(partial("a b c", {{"a", 0, 1, {}}, {"b", 1, 2, {}}, {"c", 2, 3, 0.5f}}));
    TranscriptSegment seg{"final words", 5, 9, {{"final", 5, 7, {}}}, SpeakerTag{1, "Ann"}, 0.8f};
    f.send(se::Final{seg});
    f.send(se::UtteranceEnd{10});
    f.send(se::SpeakerTurn{SpeakerTag{2, std::nullopt}, 11});
    // Produces no voice event, so nothing is added for it to the expected list.
    f.send(se::Metadata{json::parse(R"({"request_id":"r"})").value()});
    f.end();
    std::vector<std::string> expected = {"VoiceEvent.InterimWord(\"a\")", "VoiceEvent.InterimWord(\"b\")", "VoiceEvent.InterimWord(\"c\")"};
    if (mode.is_live()) expected.push_back("VoiceEvent.PartialTranscript(\"a b c\")");
    // The final drops the pending text, so the utterance end commits nothing.
    expected.insert(expected.end(), {"VoiceEvent.UserTurn(\"final words\")", "VoiceEvent.SilenceDetected(0ms)", "VoiceEvent.SpeakerChange(id=2)"});
    EXPECT_EQ(f.drain(), expected) << mode.name();
  }
}

TEST(VoiceSession, AFinalSegmentIsPassedOnAsReceived) {
  Fixture f(VoiceMode::live());
  TranscriptSegment seg{"x", 5, 9, {{"x", 5, 7, {}}}, SpeakerTag{1, "Ann"}, 0.8f};
  f.send(se::Final{seg});
  f.end();
  auto item = run(f.session.next());
  ASSERT_TRUE(item && *item);
  // Unlike a turn committed from pending text, a final keeps its times, words, speaker and
  // confidence.
  EXPECT_EQ(std::get<UserTurn>(**item).segment, seg);
}

TEST(VoiceSession, TheEndOfTheStreamCommitsWhatIsPendingWithoutASilence) {
  Fixture f(VoiceMode::turn_based(800));
  // An empty partial still counts as pending. The utterance end therefore commits an empty turn
  // with the full 800 ms, not the 0 ms of the nothing-pending case.
  f.send(partial(""));
  f.send(se::UtteranceEnd{1});
  f.send(partial("tail"));
  f.end();
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"VoiceEvent.UserTurn(\"\")", "VoiceEvent.SilenceDetected(800ms)",
                                                  "VoiceEvent.UserTurn(\"tail\")"}));
}

TEST(VoiceSession, AStreamErrorIsForwardedOnceAndEndsTheSession) {
  Fixture f(VoiceMode::turn_based(800));
  f.send(partial("pending"));
  f.fail(SttError::transport("ws recv: reset"));
  f.send(partial("never read"));
  // The error comes first and the pending text is still committed after it.
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"error: transport error: ws recv: reset", "VoiceEvent.UserTurn(\"pending\")"}));
  // The partial and the error were taken; the third item stayed unread.
  EXPECT_EQ(f.log->taken.load(), 2);
}

TEST(VoiceSession, AnIdleReaderHoldsTheTaskAtSixtyFourItems) {
  Fixture f(VoiceMode::live());
  for (int i = 0; i < 100; ++i) f.send(partial(std::to_string(i)));
  // Waits up to about half a second for the task to fill the channel.
  for (int i = 0; i < 100 && f.log->taken.load() < 65; ++i) std::this_thread::sleep_for(5ms);
  // Gives a task that failed to stop at the limit time to take more, which the next check would
  // reveal.
  std::this_thread::sleep_for(50ms);
  // 64 in the channel and one held by the task at its send.
  EXPECT_EQ(f.log->taken.load(), 65);
  f.end();
  // Reading frees the channel again, and none of the 100 items is lost.
  EXPECT_EQ(f.drain().size(), 100u);
  EXPECT_EQ(f.log->taken.load(), 100);
}

TEST(VoiceSession, CloseCancelsTheTaskButKeepsWhatWasBuffered) {
  Fixture f(VoiceMode::turn_based(800));
  f.send(se::Final{TranscriptSegment{"one", 0, 1, {}, {}, {}}});
  f.send(se::Final{TranscriptSegment{"two", 1, 2, {}, {}, {}}});
  f.send(partial("pending, never flushed"));
  // Once the third item has been taken, both finals are already in the output channel. Closing
  // sooner could cancel the task before it had passed them on.
  for (int i = 0; i < 200 && f.log->taken.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  f.session.close();
  // A second close must do no harm.
  f.session.close();
  // The feed is still open here, so drain ends only because of the close. The pending partial is
  // lost, unlike at a normal end of the stream.
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"VoiceEvent.UserTurn(\"one\")", "VoiceEvent.UserTurn(\"two\")"}));
  // The streaming session was dropped as it was.
  EXPECT_EQ(f.log->finishes, 0);
  EXPECT_EQ(f.log->closes, 0);
  f.session.close();
  // Reading past the end gives an empty result again instead of blocking.
  EXPECT_FALSE(run(f.session.next()));
}

TEST(VoiceSession, DroppingTheSessionLetsTheTaskRunToTheEndOfItsStream) {
  auto log = std::make_shared<ScriptedLog>();
  auto [tx, rx] = runtime::mpsc::unbounded_channel<StreamItem>();
  {
    // The session is gone at the closing brace, before anything is sent. Unlike close, dropping it
    // doesn't cancel the task, so the three partials sent afterwards are still taken although
    // nobody reads the results.
    VoiceSession s = VoiceSession::open(test_pool().executor(), std::make_unique<ScriptedSession>(log, std::move(rx), false), VoiceMode::live());
  }
  for (int i = 0; i < 3; ++i) (void)tx.try_send(StreamItem(StreamEvent(partial("x"))));
  for (int i = 0; i < 200 && log->taken.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(log->taken.load(), 3);
}

TEST(VoiceModes, TextFormsAndEventForms) {
  EXPECT_EQ(parse_voice_mode("live").value(), VoiceMode::live());
  // Parsing gives turn-based mode a silence of 800 ms, since the text form has no room for a
  // number.
  EXPECT_EQ(parse_voice_mode("turn_based").value(), VoiceMode::turn_based(800));
  // The match is exact: letter case, a leading space and a hyphen for the underscore each make the
  // name unknown.
  for (std::string_view bad : {"Live", "", " live", "turn-based"}) {
    auto r = parse_voice_mode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown voice mode " + text::debug_quote(bad) + "; expected live|turn_based");
  }
  struct Case {
    VoiceEvent event;
    std::string_view kind;
    std::string json;
    std::string repr;
  };
  // The JSON form has the kind among the event's own fields, with unset values as null. The repr
  // shows text quoted and escaped, so a newline appears as \n.
  const Case cases[] = {
      {PartialTranscript{"a\"b"}, "partial_transcript", R"({"kind":"partial_transcript","text":"a\"b"})", R"(VoiceEvent.PartialTranscript("a\"b"))"},
      {SpeakerChange{SpeakerTag{2, std::nullopt}}, "speaker_change", R"({"id":2,"kind":"speaker_change","label":null})", "VoiceEvent.SpeakerChange(id=2)"},
      {SilenceDetected{800}, "silence_detected", R"({"duration_ms":800,"kind":"silence_detected"})", "VoiceEvent.SilenceDetected(800ms)"},
      {InterimWord{TranscriptWord{"hi\n", 1, 2, std::nullopt}}, "interim_word", R"({"confidence":null,"end_ms":2,"kind":"interim_word","start_ms":1,"text":"hi\n"})", R"(VoiceEvent.InterimWord("hi\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voice_event_kind(c.event), c.kind);
    EXPECT_EQ(json::dump(to_json(c.event)), c.json);
    EXPECT_EQ(repr(c.event), c.repr);
  }
}

TEST(EnergyDetector, RootMeanSquareAgainstTheThreshold) {
  EnergyVad vad;
  struct Case {
    std::vector<float> frame;
    bool speech;
  };
  // The level is the root mean square, so the sign is irrelevant: -0.02 and 0 give sqrt(0.0004 /
  // 2), about 0.014, which is speech. By default 0.01 passes and 0.009 does not. An empty frame
  // and one with a NaN count as silence.
  const Case cases[] = {{{}, false},        {{0.01f}, true},       {{0.0f, 0.0f}, false}, {{0.5f, std::nanf("")}, false},
                        {{0.009f}, false},  {{-0.02f, 0.0f}, true}};
  for (const auto& c : cases) EXPECT_EQ(vad.is_speech(c.frame, 16000), c.speech) << c.frame.size();
  // A level of 0.4 is below the custom limit of 0.5, and a sample rate of 0 is accepted.
  EXPECT_EQ(EnergyVad(0.5f).is_speech(std::vector<float>{0.4f}, 0), false);
}

}  // namespace
}  // namespace kelvo::stt_voice
