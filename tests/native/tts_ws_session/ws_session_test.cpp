// The socket-owning tasks of the realtime sessions, against an in-process connection whose
// sends can be held back or made to fail, so that the orderings the sessions promise can be
// forced rather than hoped for.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "../tts_realtime_support/describe.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "tts_ws_session/ws_session.hpp"

namespace kelvo::tts_ws_session {
namespace {

using stt_remote_core::WsConnection;
using stt_remote_core::WsError;
using stt_remote_core::WsMessage;
using stt_remote_core::WsResult;
using testing::describe_all;
using testing::describe_next;
using testing::probe;
using testing::run;
using namespace std::chrono_literals;

// A connection whose peer is the test: it delivers what receive() gives, records what was
// sent ("<close>" for the closing handshake) and can hold sends back or fail them.
class ScriptedWs final : public WsConnection {
 public:
  ScriptedWs() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<WsResult<WsMessage>>();
    in_tx_.emplace(std::move(tx));
    in_rx_ = std::make_shared<runtime::mpsc::Receiver<WsResult<WsMessage>>>(std::move(rx));
    auto [ptx, prx] = runtime::mpsc::unbounded_channel<int>();
    permit_tx_.emplace(std::move(ptx));
    permit_rx_ = std::make_shared<runtime::mpsc::Receiver<int>>(std::move(prx));
  }

  void deliver_text(std::string text) { (void)in_tx_->try_send(WsMessage{WsMessage::Kind::Text, std::move(text), 0}); }
  void deliver_binary(std::string data) {
    (void)in_tx_->try_send(WsMessage{WsMessage::Kind::Binary, std::move(data), 0});
  }
  void deliver_close(std::uint16_t code = 1000, std::string reason = {}) {
    (void)in_tx_->try_send(WsMessage{WsMessage::Kind::Close, std::move(reason), code});
  }
  void deliver_error(std::string text) {
    (void)in_tx_->try_send(WsResult<WsMessage>(boost::system::in_place_error, stt_remote_core::ws_error(std::move(text))));
  }
  // Every later send waits for a permit.
  void hold_sends() { held_ = true; }
  void permit(int n) {
    for (int i = 0; i < n; ++i) (void)permit_tx_->try_send(1);
  }
  void fail_sends() { failing_ = true; }
  // The closing handshake ends with a failed read instead of the peer's close frame.
  void break_on_close() { break_on_close_ = true; }
  // The peer answers our close frame with this code.
  void answer_close_with(std::uint16_t code) { close_answer_ = code; }

  std::vector<std::string> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  std::size_t receives() const { return receives_.load(); }

  Task<WsResult<WsMessage>> receive() override {
    ++receives_;
    auto rx = in_rx_;
    auto got = co_await rx->recv();
    if (!got) co_return WsResult<WsMessage>(boost::system::in_place_error, stt_remote_core::ws_error("gone"));
    co_return std::move(*got);
  }

  Task<WsResult<void>> send_text(std::string text) override {
    if (held_) {
      auto rx = permit_rx_;
      (void)co_await rx->recv();
    }
    if (failing_) co_return WsResult<void>(boost::system::in_place_error, stt_remote_core::ws_error("broken pipe"));
    record(std::move(text));
    co_return WsResult<void>();
  }

  Task<WsResult<void>> send_binary(stt_core::Bytes) override { co_return WsResult<void>(); }

  Task<WsResult<void>> close(std::uint16_t, std::string) override {
    record("<close>");
    if (break_on_close_) {
      deliver_error("operation canceled");
    } else {
      deliver_close(close_answer_.load(), "bye");  // the peer answers the closing handshake
    }
    co_return WsResult<void>();
  }

 private:
  void record(std::string s) {
    std::lock_guard lock(m_);
    sent_.push_back(std::move(s));
  }

  mutable std::mutex m_;
  std::vector<std::string> sent_;
  std::atomic<std::size_t> receives_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> failing_{false};
  std::atomic<bool> break_on_close_{false};
  std::atomic<std::uint16_t> close_answer_{1000};
  std::optional<runtime::mpsc::Sender<WsResult<WsMessage>>> in_tx_;
  std::shared_ptr<runtime::mpsc::Receiver<WsResult<WsMessage>>> in_rx_;
  std::optional<runtime::mpsc::Sender<int>> permit_tx_;
  std::shared_ptr<runtime::mpsc::Receiver<int>> permit_rx_;
};

// "a,b" publishes two final transcripts a and b; "!x" publishes the error x; "^x" the
// service's own failure x (Backend); "" nothing.
class CommaReader final : public MessageReader {
 public:
  void read(std::string_view text, std::vector<RealtimeItem>& out) override {
    if (text.starts_with("!")) {
      out.emplace_back(SttError::internal(std::string(text.substr(1))));
      return;
    }
    if (text.starts_with("^")) {
      out.emplace_back(SttError::backend(0, std::string(text.substr(1))));
      return;
    }
    while (!text.empty()) {
      auto comma = text.find(',');
      out.emplace_back(tts_core::RealtimeEvent(
          tts_core::realtime_events::InboundTranscript{std::string(text.substr(0, comma)), true}));
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
  }
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

struct Fixture {
  std::shared_ptr<ScriptedWs> ws = std::make_shared<ScriptedWs>();
  std::unique_ptr<WsSession> session;

  explicit Fixture(std::vector<std::string> first = {}) {
    session = std::make_unique<WsSession>(testing::test_pool().executor(), ws, std::make_unique<CommaReader>(),
                                          SessionTexts{"fake: stream closed", "fake recv: "}, std::move(first));
  }
  SttResult<void> send(std::string text) { return run(session->send(std::move(text))); }
  void close() { run(session->close()); }
  bool writer_gone() { return session->sender().is_closed(); }
};

TEST(WsSession, FirstMessagesGoOutAheadOfPushesAndCloseEndsTheWriter) {
  Fixture f({"setup-1", "setup-2"});
  ASSERT_TRUE(f.send("a"));
  ASSERT_TRUE(f.send("b"));
  f.close();
  f.close();  // a second close queues nothing
  ASSERT_TRUE(eventually([&] { return f.writer_gone(); }));
  EXPECT_EQ(f.ws->sent(), (std::vector<std::string>{"setup-1", "setup-2", "a", "b", "<close>"}));
  auto after = f.send("c");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "transport error: fake: stream closed");
}

TEST(WsSession, ServerMessagesArePublishedInOrderAndDoneComesLast) {
  Fixture f;
  auto events = f.session->events();
  f.ws->deliver_text("x,y");
  f.ws->deliver_binary("ignored,binary");
  f.ws->deliver_text("");
  f.ws->deliver_text("!bad");
  f.ws->deliver_text("z");
  f.ws->deliver_close();
  EXPECT_EQ(describe_next(*events, 5),
            (std::vector<std::string>{"inbound_transcript \"x\" final", "inbound_transcript \"y\" final",
                                      "error: internal: bad", "inbound_transcript \"z\" final", "done"}));
  // The service has gone, but the writer still waits for the session: the stream stays open.
  EXPECT_EQ(probe(*events), "pending");
  f.close();
  EXPECT_EQ(probe(*events, 5000ms), "end");
}

// A close frame of the service is a normal end only with 1000 or with no code; any other
// code is a failure that comes before done, once per failure.
TEST(WsSession, AFailureCloseIsReportedOnceBeforeDone) {
  struct Case {
    std::vector<std::string> messages;
    std::uint16_t code;
    std::string reason;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {{"x"}, 1000, "bye", {"inbound_transcript \"x\" final", "done"}},
      {{}, 0, "", {"done"}},
      {{},
       1008,
       "API key not valid. Please pass a valid API key.",
       {"error: backend rejected request (1008): API key not valid. Please pass a valid API key.", "done"}},
      {{}, 1011, "", {"error: backend rejected request (1011): the service closed the session", "done"}},
      {{}, 1001, "going away", {"error: backend rejected request (1001): going away", "done"}},
      {{}, 4000, "bad \xff byte", {"error: backend rejected request (4000): bad \uFFFD byte", "done"}},
      // The service said why and then closed: one failure.
      {{"^quota exceeded"}, 1008, "quota", {"error: backend rejected request (0): quota exceeded", "done"}},
      // A failure it reported earlier, the session going on after it, is another one.
      {{"^busy", "y"},
       1011,
       "",
       {"error: backend rejected request (0): busy", "inbound_transcript \"y\" final",
        "error: backend rejected request (1011): the service closed the session", "done"}},
      // Errors of our own reading are not the service's account of the failure.
      {{"!unreadable"}, 1011, "internal", {"error: internal: unreadable", "error: backend rejected request (1011): internal", "done"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto events = f.session->events();
    for (const auto& m : c.messages) f.ws->deliver_text(m);
    f.ws->deliver_close(c.code, c.reason);
    EXPECT_EQ(describe_next(*events, c.items.size()), c.items) << c.code << " " << c.reason;
    f.close();
    EXPECT_EQ(describe_all(*events), std::vector<std::string>{}) << c.code;
  }
}

TEST(WsSession, TheAnswerToOurOwnCloseIsTheEndWhateverItsCode) {
  Fixture f;
  auto events = f.session->events();
  f.ws->answer_close_with(1011);
  f.ws->deliver_text("x");
  f.close();
  EXPECT_EQ(describe_all(*events), (std::vector<std::string>{"inbound_transcript \"x\" final", "done"}));
}

TEST(WsSession, AReceiveErrorIsReportedThenDone) {
  Fixture f;
  auto events = f.session->events();
  f.ws->deliver_text("x");
  f.ws->deliver_error("connection reset");
  f.ws->deliver_text("never read");
  EXPECT_EQ(describe_next(*events, 3), (std::vector<std::string>{"inbound_transcript \"x\" final",
                                                                 "error: transport error: fake recv: connection reset",
                                                                 "done"}));
  f.close();
  EXPECT_EQ(describe_all(*events), std::vector<std::string>{});
}

TEST(WsSession, AReadThatFailsAfterOurOwnCloseIsTheEndNotAnError) {
  Fixture f;
  auto events = f.session->events();
  f.ws->break_on_close();
  f.ws->deliver_text("x");
  f.close();
  EXPECT_EQ(describe_all(*events), (std::vector<std::string>{"inbound_transcript \"x\" final", "done"}));
}

TEST(WsSession, PushesAfterCloseAreAcceptedButNeverSent) {
  Fixture f;
  f.ws->hold_sends();
  ASSERT_TRUE(f.send("a"));  // the writer takes it and waits in the send
  f.close();
  ASSERT_TRUE(f.send("late"));  // queued behind Close: not refused
  f.ws->permit(10);
  ASSERT_TRUE(eventually([&] { return f.writer_gone(); }));
  EXPECT_EQ(f.ws->sent(), (std::vector<std::string>{"a", "<close>"}));
  EXPECT_EQ(f.send("after").error().display(), "transport error: fake: stream closed");
}

TEST(WsSession, AFailedSendEndsTheWriterWithoutAClosingHandshake) {
  Fixture f;
  auto events = f.session->events();
  f.ws->fail_sends();
  ASSERT_TRUE(f.send("a"));
  ASSERT_TRUE(eventually([&] { return f.writer_gone(); }));
  EXPECT_EQ(f.send("b").error().display(), "transport error: fake: stream closed");
  f.close();  // succeeds although nothing can be queued
  EXPECT_EQ(f.ws->sent(), std::vector<std::string>{});
  // Reading goes on until the service side ends.
  f.ws->deliver_text("still read");
  f.ws->deliver_close();
  EXPECT_EQ(describe_all(*events), (std::vector<std::string>{"inbound_transcript \"still read\" final", "done"}));
}

TEST(WsSession, AConsumerThatDoesNotReadStopsTheReaderAfterSixtyFourItems) {
  Fixture f;
  auto events = f.session->events();
  for (int i = 0; i < 100; ++i) f.ws->deliver_text("m" + std::to_string(i));
  f.ws->deliver_close();
  // The 65th message has been read and waits for room; nothing beyond it is read.
  ASSERT_TRUE(eventually([&] { return f.ws->receives() >= 65; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.ws->receives(), 65u);
  auto first = describe_next(*events, 101);
  ASSERT_EQ(first.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(first[i], "inbound_transcript \"m" + std::to_string(i) + "\" final");
  EXPECT_EQ(first[100], "done");
  f.close();
}

TEST(WsSession, TheStreamIsHandedOutOnceAndADroppedOneDiscardsWithoutStopping) {
  Fixture f;
  { auto dropped = f.session->events(); }
  auto second = f.session->events();
  EXPECT_EQ(probe(*second), "end");
  for (int i = 0; i < 100; ++i) f.ws->deliver_text("m");
  f.ws->deliver_close();
  // Every message is read although nobody takes the items.
  EXPECT_TRUE(eventually([&] { return f.ws->receives() == 101; }));
  f.close();
}

TEST(WsSession, DroppingTheSessionClosesTheSocketAfterWhatWasQueued) {
  Fixture f({"setup"});
  f.ws->hold_sends();
  ASSERT_TRUE(f.send("a"));
  auto ws = f.ws;
  f.session.reset();
  ws->permit(10);
  EXPECT_TRUE(eventually([&] { return ws->sent().size() == 3; }));
  EXPECT_EQ(ws->sent(), (std::vector<std::string>{"setup", "a", "<close>"}));
}

// The reader's next receive waits until the consumer it woke has taken the item: the event
// reaches its consumer first. On one worker that order is the only one possible.
TEST(WsSession, AWaitingConsumerTakesTheItemBeforeTheNextReceiveBegins) {
  {
    auto& one = runtime::Runtime::named("kelvo-ws-one", 1);
    auto ws = std::make_shared<ScriptedWs>();
    WsSession session(one.executor(), ws, std::make_unique<CommaReader>(), SessionTexts{"closed", "recv: "});
    auto events = session.events();
    ASSERT_TRUE(eventually([&] { return ws->receives() == 1; }));
    std::atomic<int> started{0};
    auto consumer = runtime::spawn(one.executor(), [](tts_core::RealtimeStream& events, ScriptedWs& ws,
                                                      std::atomic<int>& started) -> Task<std::size_t> {
      started = 1;
      (void)co_await events.next();
      co_return ws.receives();
    }(*events, *ws, started));
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    std::this_thread::sleep_for(20ms);  // the consumer is parked on the empty queue
    ws->deliver_text("x");
    auto seen = run(consumer.join());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen.value(), 1u);
    EXPECT_TRUE(eventually([&] { return ws->receives() == 2; }));
    ws->deliver_close();
    run(session.close());
  }
}

}  // namespace
}  // namespace kelvo::tts_ws_session
