// The voice conversation: turn-based turns over any backend, and the unified-realtime pump
// over a session whose events the test writes.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "runtime/time.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_core/mock.hpp"
#include "tts_voice/conversation.hpp"

namespace kelvo::tts_voice {
namespace {

namespace rt = tts_core::realtime_events;
using stt_core::Bytes;
using testing::run;
using tts_core::RealtimeEvent;
using tts_core::RealtimeItem;
using namespace std::chrono_literals;

// Turns an item into one line that tests can compare as a string. An error gets the prefix "error:
// ", audio is reduced to its sequence number, byte count and final mark, so tests need not spell
// out the samples, and any other event is its JSON.
std::string describe(const ConversationItem& item) {
  if (!item) return "error: " + item.error().display();
  const auto& e = *item;
  if (auto* a = std::get_if<conversation_events::AssistantAudio>(&e)) {
    return "assistant_audio #" + std::to_string(a->chunk.seq) + " " + std::to_string(a->chunk.bytes.size()) + "B" +
           (a->chunk.is_final ? " final" : "");
  }
  return json::dump(to_json(e));
}

// What the stream gives within `wait`: an item, "end", or "pending" (nothing is lost).
std::string probe(tts_core::ItemStream<ConversationItem>& stream, std::chrono::milliseconds wait = 150ms) {
  // The result has three layers: the timeout's, empty when `wait` ran out; the stream's, empty
  // when it has ended; and the item itself, which may still hold an error. The checks below peel
  // them off in that order.
  auto got = run(runtime::timeout(wait, stream.next()));
  if (!got) return "pending";
  if (!*got) return "end";
  return describe(**got);
}

// Waits without a time limit for each item, so `n` must not exceed what the stream will deliver or
// end with. If the stream ends early the test is marked failed and the shorter list is returned.
std::vector<std::string> take(tts_core::ItemStream<ConversationItem>& stream, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto item = run(stream.next());
    if (!item) {
      ADD_FAILURE() << "the stream ended after " << out.size() << " items";
      break;
    }
    out.push_back(describe(*item));
  }
  return out;
}

// A backend that records the voice of each synthesis and answers with a fixed output or error.
class RecordingTts final : public tts_core::TextToSpeech {
 public:
  const tts_core::Capabilities& capabilities() const override { return tts_core::mock_capabilities(); }
  tts_core::TtsBackendKind backend_kind() const override { return tts_core::TtsBackendKind::custom("rec"); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::LocalModel; }
  // The request must hold plain text and a library voice; std::get throws on any other
  // alternative.
  Task<SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest request) const override {
    auto& text = std::get<tts_core::requests::Text>(request);
    {
      // Both appends happen under one lock, so equal indexes in `voices` and `texts` belong to the
      // same request.
      std::lock_guard lock(m);
      voices.push_back(std::get<tts_core::voices::Library>(text.voice).id);
      texts.push_back(text.text);
    }
    // Checked after recording, so a call that is made to fail still shows up in `voices` and
    // `texts`.
    if (failure) co_return *failure;
    co_return output;
  }
  // Streaming and realtime are refused, so a turn over this backend can succeed through
  // `synthesize` alone.
  Task<SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest) const override {
    co_return SttError::unsupported("streaming");
  }
  Task<SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions) const override {
    co_return SttError::unsupported("realtime_bidirectional");
  }

  // The overrides are const, so what they record has to be mutable.
  mutable std::mutex m;
  mutable std::vector<std::string> voices;
  mutable std::vector<std::string> texts;
  // The test sets these two between turns. They are read without the lock, so they must not be
  // changed while a push is running.
  tts_core::AudioOutput output;
  std::optional<SttError> failure;
};

class FailingAgent final : public ConversationAgent {
 public:
  Task<SttResult<std::string>> respond(std::string) const override { co_return SttError::internal("agent down"); }
};

// Counts its calls; fails when asked to.
class CountingAgent final : public ConversationAgent {
 public:
  explicit CountingAgent(bool fail = false) : fail_(fail) {}
  // The turn is recorded before the failure is chosen, so `seen` also lists the calls that failed.
  // The reply text differs from the turn, so it would stand out if it ever reached the events.
  Task<SttResult<std::string>> respond(std::string turn) const override {
    {
      std::lock_guard lock(m);
      turns.push_back(turn);
    }
    if (fail_) co_return SttError::internal("no");
    co_return "reply to " + turn;
  }
  // Returns a copy taken under the lock, so a test can compare it even if another call to
  // `respond` is in progress.
  std::vector<std::string> seen() const {
    std::lock_guard lock(m);
    return turns;
  }
  mutable std::mutex m;
  mutable std::vector<std::string> turns;

 private:
  bool fail_;
};

TEST(TurnBased, AnEchoTurnOverTheMockSpeaksTheReplyAsPcm) {
  auto conv = Conversation::open_turn_based(std::make_shared<tts_core::MockTts>(), std::make_shared<EchoAgent>(), {});
  EXPECT_EQ(conv.mode(), ConversationMode::TurnBased);
  auto events = conv.events();
  // The push runs the whole turn before any event is read; the events wait in the stream until
  // `take` collects them.
  ASSERT_TRUE(run(conv.push_text("hi")));
  EXPECT_EQ(take(*events, 4), (std::vector<std::string>{R"({"is_final":true,"kind":"user_spoke","text":"hi"})",
                                                       R"({"is_final":true,"kind":"assistant_text","text":"(echo) hi"})",
                                                       "assistant_audio #0 3600B final", R"({"kind":"done"})"}));
  EXPECT_EQ(probe(*events), "pending");  // the conversation's own sender keeps the stream open
}

// The bytes of the assistant_audio event of the next turn's four events.
std::string audio_of_turn(tts_core::ItemStream<ConversationItem>& events) {
  std::string bytes;
  // Reads exactly four events, user_spoke, assistant_text, assistant_audio and done, so that the
  // next call starts at the first event of the following turn.
  for (int i = 0; i < 4; ++i) {
    auto item = run(events.next());
    // An empty `item` means that the stream ended, an empty `*item` that it delivered an error.
    if (!item || !*item) {
      ADD_FAILURE() << "turn ended early";
      break;
    }
    if (auto* a = std::get_if<conversation_events::AssistantAudio>(&**item)) bytes = std::string(a->chunk.bytes.view());
  }
  return bytes;
}

TEST(TurnBased, TheAudioIsTheContainerElseTheSamplesAs16BitPcm) {
  // The values are picked to tell conversions apart. 0.5 * 32767 = 16383.5 gives 16383, where
  // rounding or a scale of 32768 would give 16384. 0.99999 * 32767 is about 32766.67 and gives
  // 32766, not 32767. -1.5 and 2.0 are clamped to -32767 and 32767, and -0.00001 becomes about
  // -0.33, hence 0.
  const std::vector<float> samples = {0.5f, -1.5f, std::nanf(""), 1.0f, -1.0f, 2.0f, -0.00001f, 0.99999f};
  // Clamped, scaled, truncated toward zero; NaN is silence. Little-endian.
  const std::vector<std::int16_t> expected = {16383, -32767, 0, 32767, -32767, 32767, 0, 32766};
  const auto pcm = pcm16_le(samples);
  ASSERT_EQ(pcm.size(), expected.size() * 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Plain char may be signed. Without the cast the low byte 0xFF of 16383 (0x3FFF) would widen
    // to -1 and wipe out the high byte in the OR below.
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    // The narrowing restores the sign: bytes 0x01 and 0x80 combine to 32769, which as 16 bits is
    // -32767.
    EXPECT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), expected[i]) << i;
  }

  auto tts = std::make_shared<RecordingTts>();
  tts->output.samples = samples;
  auto conv = Conversation::open_turn_based(tts, std::make_shared<EchoAgent>(), {});
  auto events = conv.events();
  ASSERT_TRUE(run(conv.push_text("a")));
  EXPECT_EQ(audio_of_turn(*events), pcm);
  // The samples are still set, so this turn shows that the container wins when both are present.
  // The change is made between pushes, when no synthesis is running.
  tts->output.container_bytes = Bytes::copy("MP3!");
  ASSERT_TRUE(run(conv.push_text("b")));
  EXPECT_EQ(audio_of_turn(*events), "MP3!");
}

TEST(TurnBased, TheVoiceIsTheOptionsVoiceElseDefault) {
  // Both conversations share one backend, so its lists hold their requests in the order of the
  // pushes: the one with a voice first, then the one with empty options.
  auto tts = std::make_shared<RecordingTts>();
  ConversationOptions with_voice;
  with_voice.voice_id = "alpha";
  // The backend records just the voice id and the text, so the checks below are about those two;
  // the turn must also still succeed with these other options set.
  with_voice.instructions = "dropped";
  with_voice.language = "fr";
  with_voice.extra = json::Value{{"x", 1}};
  auto a = Conversation::open_turn_based(tts, std::make_shared<EchoAgent>(), with_voice);
  auto b = Conversation::open_turn_based(tts, std::make_shared<EchoAgent>(), {});
  ASSERT_TRUE(run(a.push_text("one")));
  ASSERT_TRUE(run(b.push_text("two")));
  EXPECT_EQ(tts->voices, (std::vector<std::string>{"alpha", "default"}));
  EXPECT_EQ(tts->texts, (std::vector<std::string>{"(echo) one", "(echo) two"}));
}

// Each case gives the events that precede the failure and the error that `push_text` returns. The
// error goes to the caller and does not appear in the stream, which afterwards is merely pending.
TEST(TurnBased, AFailureEndsTheTurnWhereItHappens) {
  struct Case {
    bool agent_fails;
    std::vector<std::string> events;
    std::string error;
  };
  const Case cases[] = {
      {true, {R"({"is_final":true,"kind":"user_spoke","text":"hi"})"}, "internal: agent down"},
      {false,
       {R"({"is_final":true,"kind":"user_spoke","text":"hi"})",
        R"({"is_final":true,"kind":"assistant_text","text":"(echo) hi"})"},
       "model load failed: no engine"},
  };
  for (const auto& c : cases) {
    auto tts = std::make_shared<RecordingTts>();
    // The backend is set to fail in both cases. When the agent fails too, the agent's error is the
    // one expected, because the turn stops before synthesis.
    tts->failure = SttError::model_load("no engine");
    // Both branches are converted to the base pointer first, since shared pointers to two
    // unrelated agent classes have no common type for the conditional operator.
    ConversationAgentPtr agent = c.agent_fails ? ConversationAgentPtr(std::make_shared<FailingAgent>())
                                               : ConversationAgentPtr(std::make_shared<EchoAgent>());
    auto conv = Conversation::open_turn_based(tts, agent, {});
    auto r = run(conv.push_text("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    auto events = conv.events();
    EXPECT_EQ(take(*events, c.events.size()), c.events);
    EXPECT_EQ(probe(*events), "pending");  // no audio, no done
  }
}

TEST(TurnBased, FeedInterruptAndCloseDoNothingVisible) {
  auto conv = Conversation::open_turn_based(std::make_shared<tts_core::MockTts>(), std::make_shared<EchoAgent>(), {});
  ASSERT_TRUE(run(conv.push_audio(Bytes::copy("pcm"))));
  ASSERT_TRUE(run(conv.interrupt()));
  EXPECT_FALSE(conv.closed());
  run(conv.close());
  EXPECT_TRUE(conv.closed());
  // A second close must be harmless.
  run(conv.close());
  // Pushes do not look at the mark.
  ASSERT_TRUE(run(conv.push_text("after")));
  auto events = conv.events();
  // The first event in the stream belongs to the last push, which proves that the audio, the
  // interruption and both closes before it queued nothing.
  EXPECT_EQ(take(*events, 1), std::vector<std::string>{R"({"is_final":true,"kind":"user_spoke","text":"after"})"});
}

TEST(TurnBased, TheStreamIsHandedOutOnceAndEarlierEventsComeFirst) {
  auto conv = Conversation::open_turn_based(std::make_shared<tts_core::MockTts>(), std::make_shared<EchoAgent>(), {});
  ASSERT_TRUE(run(conv.push_text("first")));
  auto events = conv.events();
  // A second request for the events yields a stream that is already over, rather than one that
  // stays silent: the result is "end", not "pending".
  EXPECT_EQ(probe(*conv.events()), "end");
  ASSERT_TRUE(run(conv.push_text("second")));
  // Two turns of four events each, so index 0 opens the first turn and index 4 the second. The
  // first turn ran before the stream was handed out and is still complete.
  auto items = take(*events, 8);
  EXPECT_EQ(items[0], R"({"is_final":true,"kind":"user_spoke","text":"first"})");
  EXPECT_EQ(items[4], R"({"is_final":true,"kind":"user_spoke","text":"second"})");
  // Once the reader has gone, turns still complete.
  events.reset();
  ASSERT_TRUE(run(conv.push_text("unheard")));
}

TEST(TurnBased, TheStreamOutlivesTheConversation) {
  // Held by pointer so that the conversation can be destroyed in the middle of the test while its
  // stream lives on.
  auto conv = std::make_unique<Conversation>(
      Conversation::open_turn_based(std::make_shared<tts_core::MockTts>(), std::make_shared<EchoAgent>(), {}));
  auto events = conv->events();
  ASSERT_TRUE(run(conv->push_text("x")));
  conv.reset();
  EXPECT_EQ(take(*events, 4).size(), 4u);
  // The queued events are delivered first, and then the stream ends because the conversation's
  // sender is gone. With the conversation alive the same probe gives "pending".
  EXPECT_EQ(probe(*events), "end");
}

TEST(ConversationEvents, SerializeWithTheirKindAndFields) {
  tts_core::AudioChunk chunk;
  chunk.seq = 3;
  chunk.is_final = false;
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // stop. The second byte, octal 377, must come out as 255 and not as -1.
  chunk.bytes = Bytes::copy(std::string("\0\377", 2));
  chunk.words = {{"hi", 10, 20}};
  EXPECT_EQ(json::dump(to_json(ConversationEvent(conversation_events::AssistantAudio{chunk}))),
            R"({"chunk":{"bytes":[0,255],"is_final":false,"seq":3,"words":[{"end_ms":20,"start_ms":10,"text":"hi"}]},"kind":"assistant_audio"})");
  EXPECT_EQ(json::dump(to_json(ConversationEvent(conversation_events::Interrupted{}))), R"({"kind":"interrupted"})");
  EXPECT_EQ(json::dump(to_json(ConversationEvent(conversation_events::UserSpoke{"a", false}))),
            R"({"is_final":false,"kind":"user_spoke","text":"a"})");
  EXPECT_EQ(conversation_mode_name(ConversationMode::UnifiedRealtime), "unified_realtime");
}

TEST(EchoAgent, RepliesWithItsPrefix) {
  EchoAgent agent;
  EXPECT_EQ(run(agent.respond("hi")).value(), "(echo) hi");
  EXPECT_EQ(run(agent.respond("")).value(), "(echo) ");
}

// ---- Unified realtime ------------------------------------------------------------------------

// A realtime backend whose session's events the test writes, and which records every call.
struct Script {
  // Guards `calls`, which the session's methods append to while the test may be reading.
  std::mutex m;
  std::vector<std::string> calls;
  std::optional<tts_core::RealtimeOptions> options;
  // Optional so that the sender can be destroyed on demand, which is what ends the event stream.
  std::optional<runtime::mpsc::Sender<RealtimeItem>> tx;
  // Present until the session's events are first taken. The channel exists from construction, so
  // items emitted before that are queued.
  std::optional<runtime::mpsc::Receiver<RealtimeItem>> rx;
  // Raised and lowered by the constructors and destructors of the stream and the session. Atomic
  // because the test polls them while those objects may be destroyed on another thread.
  std::atomic<bool> stream_alive{false};
  std::atomic<bool> session_alive{false};
  // Both failures must be set before the call they are meant for; left empty, opening and closing
  // succeed.
  std::optional<SttError> open_failure;
  std::optional<SttError> close_failure;

  Script() {
    auto [t, r] = runtime::mpsc::unbounded_channel<RealtimeItem>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  // Ends the session's event stream, as a real session does when it ends, so that a pump still
  // waiting on it finishes (the script is held by the session the pump holds).
  void end() { tx.reset(); }
  // Must not be called after `end`, which removes the sender. The result is ignored because tests
  // also emit items after the pump has stopped and dropped the receiver.
  void emit(RealtimeItem item) { (void)tx->try_send(std::move(item)); }
  void call(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return calls;
  }
};

// Forwards to the channel's stream and exists for its lifetime: while `stream_alive` is true
// somebody holds the session's events, and its fall is how tests see that the pump has let go.
class WatchedStream final : public tts_core::RealtimeStream {
 public:
  WatchedStream(std::shared_ptr<Script> s, runtime::mpsc::Receiver<RealtimeItem> rx)
      : s_(std::move(s)), inner_(tts_core::stream_over(std::move(rx))) {
    s_->stream_alive = true;
  }
  ~WatchedStream() override { s_->stream_alive = false; }
  Task<std::optional<RealtimeItem>> next() override { return inner_->next(); }

 private:
  std::shared_ptr<Script> s_;
  tts_core::RealtimeStreamPtr inner_;
};

// Logs each operation in the shared script, so that a test can check what reached the session and
// in what order. `session_alive` follows the object's lifetime.
class ScriptedSession final : public tts_core::RealtimeSession {
 public:
  explicit ScriptedSession(std::shared_ptr<Script> s) : s_(std::move(s)) { s_->session_alive = true; }
  ~ScriptedSession() override { s_->session_alive = false; }
  const tts_core::Capabilities& capabilities() const override { return tts_core::mock_capabilities(); }
  Task<SttResult<void>> push_text(std::string text) override {
    s_->call("text:" + text);
    co_return SttResult<void>();
  }
  Task<SttResult<void>> push_audio(Bytes audio) override {
    s_->call("audio:" + std::string(audio.view()));
    // The text "bad" selects the failure. It has been logged by now, so a refused push still
    // counts as one that reached the session.
    if (audio.view() == "bad") co_return SttError::transport("refused");
    co_return SttResult<void>();
  }
  Task<SttResult<void>> commit_input() override {
    s_->call("commit");
    co_return SttResult<void>();
  }
  Task<SttResult<void>> interrupt() override {
    s_->call("interrupt");
    co_return SttResult<void>();
  }
  Task<SttResult<void>> close() override {
    s_->call("close");
    if (s_->close_failure) co_return *s_->close_failure;
    co_return SttResult<void>();
  }
  tts_core::RealtimeStreamPtr events() override {
    s_->call("events");
    std::optional<runtime::mpsc::Receiver<RealtimeItem>> rx;
    // Swapping with an empty optional really empties the script's slot; moving from it would leave
    // it engaged with a moved-from receiver, and the check below would not notice a second call.
    rx.swap(s_->rx);
    if (!rx) return tts_core::ended_stream<RealtimeItem>();
    return std::make_unique<WatchedStream>(s_, std::move(*rx));
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedTts final : public tts_core::TextToSpeech {
 public:
  explicit ScriptedTts(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  const tts_core::Capabilities& capabilities() const override { return tts_core::mock_capabilities(); }
  tts_core::TtsBackendKind backend_kind() const override { return tts_core::TtsBackendKind::custom("scripted"); }
  stt_core::TransportKind transport_kind() const override { return stt_core::TransportKind::Websocket; }
  // Batch and streaming synthesis are refused, so a unified conversation over this backend has to
  // work through `open_realtime`.
  Task<SttResult<tts_core::AudioOutput>> synthesize(tts_core::SynthesisRequest) const override {
    co_return SttError::unsupported("batch");
  }
  Task<SttResult<tts_core::SynthesisStreamPtr>> synthesize_stream(tts_core::SynthesisRequest) const override {
    co_return SttError::unsupported("stream");
  }
  Task<SttResult<tts_core::RealtimeSessionPtr>> open_realtime(tts_core::RealtimeOptions options) const override {
    // Stored before the failure check, so the options are on record even when opening fails.
    s_->options = options;
    if (s_->open_failure) co_return *s_->open_failure;
    co_return tts_core::RealtimeSessionPtr(std::make_unique<ScriptedSession>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

// Polls every 2 ms until the condition holds or the limit passes, for effects that happen at an
// unknown moment on the pump's side. It reports the outcome and leaves the failing to the caller.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return condition();
}

// Ends the script's stream when the test is over.
struct Ending {
  std::shared_ptr<Script> s;
  // Locals are destroyed in reverse order. Declared before the conversation, this runs after the
  // conversation and its events are gone, and it also runs when an ASSERT leaves the test early.
  ~Ending() { s->end(); }
};

Conversation open_unified(std::shared_ptr<Script> s, ConversationAgentPtr agent, ConversationOptions options = {}) {
  auto c = run(Conversation::open_unified_realtime(std::make_shared<ScriptedTts>(s), std::move(agent), std::move(options)));
  if (!c) {
    ADD_FAILURE() << c.error().display();
    // There is no conversation to return, so the test is left by an exception, which googletest
    // reports as a failure.
    throw std::runtime_error("open failed");
  }
  return std::move(*c);
}

TEST(UnifiedRealtime, OpensTheSessionWithTheOptionsOrReturnsItsError) {
  auto s = std::make_shared<Script>();
  Ending ending{s};
  ConversationOptions options;
  options.voice_id = "v";
  options.instructions = "i";
  options.language = "en";
  options.extra = json::Value{{"agent_id", "a"}};
  auto conv = open_unified(s, std::make_shared<EchoAgent>(), options);
  EXPECT_EQ(conv.mode(), ConversationMode::UnifiedRealtime);
  // Stops the test here if the backend was never opened, as the lines below dereference the
  // options.
  ASSERT_TRUE(s->options);
  EXPECT_EQ(s->options->voice_id, "v");
  EXPECT_EQ(s->options->instructions, "i");
  EXPECT_EQ(s->options->language, "en");
  EXPECT_EQ(s->options->extra, (json::Value{{"agent_id", "a"}}));
  // Nothing in the conversation's options sets a temperature, so it must stay empty instead of
  // getting a default.
  EXPECT_EQ(s->options->temperature, std::nullopt);

  auto failing = std::make_shared<Script>();
  Ending ending_failing{failing};
  failing->open_failure = SttError::auth();
  auto r = run(Conversation::open_unified_realtime(std::make_shared<ScriptedTts>(failing), std::make_shared<EchoAgent>(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "authentication failed");
}

// Eleven items go in and six events come out. Word timings, the start and end of speech, and
// metadata produce nothing, and the text after done is never delivered.
TEST(UnifiedRealtime, ThePumpTurnsSessionEventsIntoConversationEvents) {
  auto s = std::make_shared<Script>();
  Ending ending{s};
  auto agent = std::make_shared<CountingAgent>();
  auto conv = open_unified(s, agent);
  auto events = conv.events();
  tts_core::AudioChunk chunk;
  chunk.seq = 7;
  chunk.bytes = Bytes::copy("abc");
  s->emit(RealtimeEvent(rt::InboundTranscript{"par", false}));
  s->emit(RealtimeEvent(rt::InboundTranscript{"hello", true}));
  // These four kinds are placed between reported ones, so an event wrongly made from any of them
  // would shift the list compared below.
  s->emit(RealtimeEvent(rt::OutboundWords{{{"w", 0, 1}}}));
  s->emit(RealtimeEvent(rt::UserSpeechStarted{}));
  s->emit(RealtimeEvent(rt::UserSpeechEnded{}));
  s->emit(RealtimeEvent(rt::Metadata{json::Value{{"x", 1}}}));
  s->emit(RealtimeEvent(rt::OutboundText{"Hi", false}));
  s->emit(RealtimeEvent(rt::AudioOut{chunk}));
  s->emit(RealtimeEvent(rt::BargeIn{}));
  s->emit(RealtimeEvent(rt::Done{}));
  s->emit(RealtimeEvent(rt::OutboundText{"after done", true}));
  EXPECT_EQ(take(*events, 6), (std::vector<std::string>{R"({"is_final":false,"kind":"user_spoke","text":"par"})",
                                                       R"({"is_final":true,"kind":"user_spoke","text":"hello"})",
                                                       R"({"is_final":false,"kind":"assistant_text","text":"Hi"})",
                                                       "assistant_audio #7 3B", R"({"kind":"interrupted"})",
                                                       R"({"kind":"done"})"}));
  // The agent heard the final transcript only; its reply was not reported. The pump stopped at
  // done and let the session's stream go.
  EXPECT_EQ(agent->seen(), std::vector<std::string>{"hello"});
  EXPECT_TRUE(eventually([&] { return !s->stream_alive.load(); }));
  // The pump has stopped, yet the stream is open, because the conversation still holds a sender of
  // its own.
  EXPECT_EQ(probe(*events), "pending");
}

TEST(UnifiedRealtime, AnErrorItemIsForwardedAndStopsThePump) {
  auto s = std::make_shared<Script>();
  Ending ending{s};
  auto agent = std::make_shared<CountingAgent>(/*fail=*/true);
  auto conv = std::make_unique<Conversation>(open_unified(s, agent));
  auto events = conv->events();
  s->emit(RealtimeEvent(rt::InboundTranscript{"t", true}));  // the agent's failure is dropped
  s->emit(SttError::transport("gemini live recv: reset"));
  // Emitted after the error, so it must not arrive: the final probe finds "end" and not an
  // interruption.
  s->emit(RealtimeEvent(rt::BargeIn{}));
  EXPECT_EQ(take(*events, 2), (std::vector<std::string>{R"({"is_final":true,"kind":"user_spoke","text":"t"})",
                                                       "error: transport error: gemini live recv: reset"}));
  // Waits for the pump to finish before the conversation is dropped, so the end seen below does
  // not depend on which goes first.
  EXPECT_TRUE(eventually([&] { return !s->stream_alive.load(); }));
  // With the pump gone, the stream ends with the conversation's own sender.
  conv.reset();
  EXPECT_EQ(probe(*events), "end");
}

TEST(UnifiedRealtime, OperationsGoToTheSessionAndCloseOnlyOnce) {
  auto s = std::make_shared<Script>();
  Ending ending{s};
  // Makes the session's close fail, to show that the conversation's close hides the error and
  // still marks itself closed.
  s->close_failure = SttError::transport("already gone");
  auto conv = open_unified(s, std::make_shared<EchoAgent>());
  ASSERT_TRUE(run(conv.push_audio(Bytes::copy("pcm"))));
  EXPECT_EQ(run(conv.push_audio(Bytes::copy("bad"))).error().display(), "transport error: refused");
  ASSERT_TRUE(run(conv.push_text("typed")));
  ASSERT_TRUE(run(conv.interrupt()));
  run(conv.close());  // the session's error is dropped
  run(conv.close());
  EXPECT_TRUE(conv.closed());
  // Closing does not block later pushes: the text is handed to the session, which logs it after
  // "close".
  ASSERT_TRUE(run(conv.push_text("after close")));
  auto calls = s->seen();
  // Taking the session's events is logged as well, but it is not one of the operations whose order
  // matters here, so it is removed before the comparison.
  calls.erase(std::remove(calls.begin(), calls.end(), "events"), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"audio:pcm", "audio:bad", "text:typed", "interrupt", "close",
                                             "text:after close"}));
}

TEST(UnifiedRealtime, APumpWhoseReaderHasGoneStopsAtTheNextDelivery) {
  auto s = std::make_shared<Script>();
  Ending ending{s};
  auto conv = open_unified(s, std::make_shared<EchoAgent>());
  { auto dropped = conv.events(); }
  // The flag starts out false, so the test first waits for it to rise. Otherwise its being false
  // later could mean that the pump had not started yet.
  ASSERT_TRUE(eventually([&] { return s->stream_alive.load(); }));
  s->emit(RealtimeEvent(rt::BargeIn{}));  // a lost interruption does not stop it
  // That nothing happens cannot be polled for, so the pump gets a fixed time in which it could
  // wrongly stop.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s->stream_alive.load());
  // Text that cannot be delivered does stop the pump, unlike the interruption above.
  s->emit(RealtimeEvent(rt::OutboundText{"lost", true}));
  EXPECT_TRUE(eventually([&] { return !s->stream_alive.load(); }));
}

TEST(UnifiedRealtime, ThePumpStopsAtDoneEvenWhenNobodyReceivesIt) {
  auto s = std::make_shared<Script>();
  Ending ending{s};
  auto conv = open_unified(s, std::make_shared<EchoAgent>());
  { auto dropped = conv.events(); }
  ASSERT_TRUE(eventually([&] { return s->stream_alive.load(); }));
  // The lost interruption leaves the pump running, so it is the done item after it that has to
  // stop it.
  s->emit(RealtimeEvent(rt::BargeIn{}));
  s->emit(RealtimeEvent(rt::Done{}));
  EXPECT_TRUE(eventually([&] { return !s->stream_alive.load(); }));
}

// The session (and with it a service's connection) stays while anything could push to it or
// read its events: the conversation, or its event stream handed out or not; the pump does not
// keep it, even with nothing to deliver.
TEST(UnifiedRealtime, TheSessionGoesOnceNothingCanReachIt) {
  // The rows cover the ways of letting go: without ever taking the events, conversation first, and
  // events first. When the events are not taken, `events` is null and dropping the conversation
  // must be enough.
  struct Case {
    const char* name;
    bool take_events;
    bool drop_conversation_first;
  };
  const Case cases[] = {
      {"events never taken", false, true},
      {"conversation dropped, then its events", true, true},
      {"events dropped, then the conversation", true, false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Script>();
    Ending ending{s};
    auto conv = std::make_unique<Conversation>(open_unified(s, std::make_shared<EchoAgent>()));
    ConversationStreamPtr events = c.take_events ? conv->events() : nullptr;
    // Ensures that the pump is already waiting on the session's stream, the state in which it
    // could wrongly keep the session alive.
    ASSERT_TRUE(eventually([&] { return s->stream_alive.load(); })) << c.name;
    if (c.drop_conversation_first) {
      conv.reset();
      if (events) {
        // Its events can still be read: the session stays and they still come.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(s->session_alive.load()) << c.name;
        s->emit(RealtimeEvent(rt::OutboundText{"still here", true}));
        EXPECT_EQ(take(*events, 1), std::vector<std::string>{R"({"is_final":true,"kind":"assistant_text","text":"still here"})"})
            << c.name;
        events.reset();
      }
    } else {
      events.reset();
      // The conversation may still push: the session stays.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(s->session_alive.load()) << c.name;
      // Being alive is not enough: the session must also still accept a push after the events are
      // gone.
      EXPECT_TRUE(run(conv->push_text("typed"))) << c.name;
      conv.reset();
    }
    // The script's stream is still open here, since `ending` acts at the end of the loop body. The
    // session therefore goes because its last user has gone, not because its events ran out.
    EXPECT_TRUE(eventually([&] { return !s->session_alive.load(); })) << c.name;
  }
}

TEST(UnifiedRealtime, OverTheMockBackend) {
  auto conv = run(Conversation::open_unified_realtime(std::make_shared<tts_core::MockTts>(),
                                                      std::make_shared<EchoAgent>(), {}));
  ASSERT_TRUE(conv);
  auto events = conv->events();
  ASSERT_TRUE(run(conv->push_text("hi")));
  // The text comes back without the "(echo) " prefix and without a user_spoke event: here the
  // session produces the reply, and the agent is not asked about typed text.
  EXPECT_EQ(take(*events, 3), (std::vector<std::string>{R"({"is_final":true,"kind":"assistant_text","text":"hi"})",
                                                       "assistant_audio #0 16000B final", R"({"kind":"done"})"}));
}

}  // namespace
}  // namespace kelvo::tts_voice
