/*
 * Runs live sessions against a scripted WebSocket server and checks the events they yield and the
 * frames they send. A made-up service turns each text frame into a partial, with a few words that
 * stand for a parse error, the end of the stream or a failure. A test opens a session, pushes
 * audio, finishes or closes it and drains its events as text, which is compared with the expected
 * list. The server works concurrently with the client, so what it recorded is read only after it
 * has finished.
 */
#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "speech_support/live_client.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_remote_core/live_session.hpp"

namespace kelvo::stt_remote_core {
namespace {

using kelvo::testing::FakeWsServer;
using kelvo::testing::FrameLog;
using kelvo::testing::ServiceEnding;
using kelvo::testing::WsFrame;
using kelvo::testing::WsPeer;
using kelvo::testing::drain_items;
using kelvo::testing::run;
using stt_core::Bytes;
using namespace std::chrono_literals;

// The specification keeps a pointer to these, so they must outlive every session; a local static
// lives until the program ends.
const stt_core::Capabilities& caps() {
  static const stt_core::Capabilities c = [] {
    stt_core::Capabilities x;
    x.streaming_push = true;
    return x;
  }();
  return c;
}

// A service whose every text frame becomes one partial holding the text; "bad" does not
// parse, "over" says the stream is over, and "fail…" reports a failure after its partial.
LiveSessionSpec spec() {
  LiveSessionSpec s;
  s.service = "echo";
  s.capabilities = &caps();
  s.end_of_audio = "END";
  // A frame can give a parse error, or a message with events, an end mark and a failure side by
  // side. Because these are independent, "over" still yields its own partial, and a "fail" frame
  // yields a partial followed by an error.
  s.read = [](std::string_view text) -> json::Result<LiveMessage> {
    if (text == "bad") return json::ParseError("expected value", 1, 1);
    LiveMessage m;
    m.events.emplace_back(stt_core::stream_events::Partial{std::string(text), 0, 0, {}});
    m.end_of_stream = text == "over";
    if (text.rfind("fail", 0) == 0) m.failure = stt_core::SttError::backend(0, std::string(text));
    return m;
  };
  return s;
}

Task<stt_core::SttResult<stt_core::StreamingSessionPtr>> open(std::string url) {
  // The connection is made before any session exists, so a failed handshake is returned as a plain
  // error. On success the connection is moved into the session, which owns it from then on.
  auto conn = co_await remote_ws_connect(std::move(url), {});
  if (!conn) co_return conn.error();
  auto ex = runtime::detail::base_executor(co_await boost::asio::this_coro::executor);
  co_return start_live_session(ex, std::move(*conn), spec());
}

// The expected text of a partial in JSON. The words are inserted without escaping, so callers must
// pass text that has no quotes or backslashes.
std::string partial(std::string_view text) {
  return R"({"end_ms":0,"kind":"partial","start_ms":0,"text":")" + std::string(text) + R"(","words":[]})";
}

// Records frames until the client's end marker or close, then sends `replies` and closes.
FakeWsServer::Session recorder(std::shared_ptr<FrameLog> seen, std::vector<std::string> replies) {
  return kelvo::testing::ending_at("END", std::move(seen), {std::move(replies), 1000, ""});
}

TEST(LiveSession, FinishSendsTheEndMarkerOnceAndLaterPushesAreKeptBack) {
  auto seen = std::make_shared<FrameLog>();
  FakeWsServer server(recorder(seen, {"one", "bad", "two"}));
  auto out = run([&]() -> Task<std::vector<std::string>> {
    auto s = co_await open(server.url("/live"));
    if (!s) co_return std::vector<std::string>{"open: " + s.error().display()};
    auto& session = **s;
    std::vector<std::string> log;
    auto note = [&](const stt_core::SttResult<void>& r) { log.push_back(r ? "ok" : r.error().display()); };
    note(co_await session.push_audio(Bytes::copy("a1")));
    // An empty push succeeds but sends no frame, which is why the server ends up with two frames,
    // not three.
    note(co_await session.push_audio(Bytes{}));
    note(co_await session.finish());
    // After finish a push still reports success but its audio is not sent, and a second finish
    // sends no second marker. The frames checked at the end prove both.
    note(co_await session.push_audio(Bytes::copy("after finish")));
    note(co_await session.finish());
    auto events = session.events();
    auto items = co_await drain_items(std::move(events));
    log.insert(log.end(), items.begin(), items.end());
    // The events can be taken once; asking again gives a stream without items. The short limit
    // keeps the test from waiting long if that stream stays open.
    auto again = co_await drain_items(session.events(), 100ms);
    log.push_back("second stream: " + std::to_string(again.size()));
    co_return log;
  }());
  ASSERT_TRUE(server.wait_for_finished(1));
  // The five "ok" are two pushes, a finish, a late push and a second finish. The frame that does
  // not parse is one error item between two partials: it does not end the stream.
  EXPECT_EQ(out, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", partial("one"),
                                           "error: transport error: ws parse: expected value at line 1 column 1", partial("two"),
                                           "second stream: 0"}));
  auto frames = seen->all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].text);
  EXPECT_EQ(frames[0].data, "a1");
  EXPECT_TRUE(frames[1].text);
  EXPECT_EQ(frames[1].data, "END");
}

TEST(LiveSession, CloseSendsWhatIsQueuedWithoutTheEndMarker) {
  auto seen = std::make_shared<FrameLog>();
  FakeWsServer server(recorder(seen, {}));
  auto out = run([&]() -> Task<std::vector<std::string>> {
    auto s = co_await open(server.url("/live"));
    if (!s) co_return std::vector<std::string>{"open: " + s.error().display()};
    auto& session = **s;
    (void)co_await session.push_audio(Bytes::copy("x"));
    (void)co_await session.close();
    // After close a push fails, whereas after finish it was quietly accepted.
    auto late = co_await session.push_audio(Bytes::copy("y"));
    std::vector<std::string> log{late ? "ok" : late.error().display()};
    auto items = co_await drain_items(session.events());
    log.insert(log.end(), items.begin(), items.end());
    co_return log;
  }());
  EXPECT_EQ(out, (std::vector<std::string>{"transport error: echo: stream closed"}));
  ASSERT_TRUE(server.wait_for_finished(1));
  // The audio was queued just before the close and still arrives, so closing flushes the queue. A
  // single frame also means that no end marker was sent.
  auto frames = seen->all();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, "x");
}

TEST(LiveSession, TheEventStreamStaysOpenUntilTheWriterEnds) {
  // The service speaks first and leaves; the session's events end only once the audio side
  // is closed too.
  FakeWsServer server([](WsPeer& peer) {
    peer.send_text("hello");
    // Binary frames from the service give no item, which the final count of zero confirms.
    peer.send_binary("ignored");
    peer.close(1000, "");
    while (peer.read()) {
    }
  });
  auto out = run([&]() -> Task<std::vector<std::string>> {
    auto s = co_await open(server.url("/live"));
    if (!s) co_return std::vector<std::string>{"open: " + s.error().display()};
    auto& session = **s;
    auto events = session.events();
    std::vector<std::string> log;
    auto first = co_await events->next();
    log.push_back(first && *first ? kelvo::testing::item_text(**first) : "ended");
    // The wait has to run into its limit: a result within 300 ms would mean that the stream ended,
    // or gave an item, while the audio side was still open. The abandoned wait must not harm the
    // stream, which is drained below.
    auto waiting = co_await runtime::timeout(300ms, events->next());
    log.push_back(waiting ? "ended early" : "still open");
    (void)co_await session.close();
    auto rest = co_await drain_items(std::move(events));
    log.push_back("after close: " + std::to_string(rest.size()));
    co_return log;
  }());
  EXPECT_EQ(out, (std::vector<std::string>{partial("hello"), "still open", "after close: 0"}));
}

TEST(LiveSession, AFullEventQueueStopsReadingWithoutLosingMessages) {
  // Large messages, so that the server's sends stall once the client stops reading.
  constexpr int kMessages = 1000;
  // A thousand messages of 32 KiB are about 31 MiB, meant to be far more than the socket buffers
  // take in.
  const std::string payload(32 * 1024, 'p');
  std::atomic<int> sent{0};
  FakeWsServer server([&](WsPeer& peer) {
    for (int i = 0; i < kMessages; ++i) {
      if (!peer.send_text(std::to_string(i) + ":" + payload)) return;
      // Counted only after the send has returned, so a stalled send is not included.
      sent.fetch_add(1);
    }
    peer.close(1000, "");
    while (peer.read()) {
    }
  });
  auto out = run([&]() -> Task<std::pair<int, std::vector<int>>> {
    auto s = co_await open(server.url("/live"));
    if (!s) co_return std::pair<int, std::vector<int>>{-1, {}};
    auto& session = **s;
    auto events = session.events();
    // Nobody takes events during this pause, so the queue fills, the client stops reading and the
    // server's sends come to a halt.
    co_await runtime::sleep(500ms);
    const int sent_while_idle = sent.load();
    std::vector<int> order;
    (void)co_await session.finish();
    for (;;) {
      // Only a guard against a hang: a sanitized build on a loaded machine can take seconds
      // between two of these messages.
      auto next = co_await runtime::timeout(30s, events->next());
      if (!next || !*next) break;
      const auto& item = **next;
      if (!item) break;
      const auto& p = std::get<stt_core::stream_events::Partial>(*item);
      // Each message starts with its index and a colon, so "17:ppp" gives 17 and the order of
      // arrival can be checked.
      order.push_back(std::stoi(p.text.substr(0, p.text.find(':'))));
    }
    co_return std::pair<int, std::vector<int>>{sent_while_idle, order};
  }());
  // The reader stopped after 64 waiting events and what the socket buffers hold.
  EXPECT_LT(out.first, kMessages);
  // The queue alone takes in this many messages, so fewer would mean that the reader stopped too
  // early.
  EXPECT_GE(out.first, static_cast<int>(kLiveChannelCapacity));
  // All the messages that were held back must still arrive once reading goes on, in order and
  // without gaps.
  ASSERT_EQ(out.second.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(out.second[static_cast<std::size_t>(i)], i);
}

TEST(LiveSession, TheServiceSayingItIsOverEndsTheStream) {
  FakeWsServer server([](WsPeer& peer) {
    peer.send_text("a");
    peer.send_text("over");
    // Never closes by itself: the session must not wait for it.
    while (peer.read()) {
    }
  });
  auto out = run([&]() -> Task<std::vector<std::string>> {
    auto s = co_await open(server.url("/live"));
    if (!s) co_return std::vector<std::string>{"open: " + s.error().display()};
    auto& session = **s;
    (void)co_await session.finish();
    // The drain returns although the server keeps its side open, so the end mark in the message is
    // enough to finish the stream.
    co_return co_await drain_items(session.events());
  }());
  EXPECT_EQ(out, (std::vector<std::string>{partial("a"), partial("over")}));
}

TEST(LiveSession, AFailureTheServiceReportsIsOneErrorItem) {
  const std::string failed = "error: backend rejected request ";
  struct Case {
    ServiceEnding ending;
    std::vector<std::string> items;
  };
  // A code of 0 makes the server close without a code. An empty reason is replaced by a fixed
  // text. Once a failure message was seen, an abnormal close adds no further item: "fail 1",
  // "two", "fail 2" and a close with 1011 give three partials and two errors, five items in all.
  const Case cases[] = {
      // A normal end: a close with 1000, or with no code at all.
      {{{"one"}, 1000, "bye"}, {partial("one")}},
      {{{"one"}, 0, ""}, {partial("one")}},
      // Any other code ends the stream with the service's code and reason.
      {{{"one"}, 1008, "DATA-0000 The payload cannot be decoded as audio."},
       {partial("one"), failed + "(1008): DATA-0000 The payload cannot be decoded as audio."}},
      {{{}, 4001, "Not Authorized"}, {failed + "(4001): Not Authorized"}},
      {{{}, 1011, ""}, {failed + "(1011): the service closed the session"}},
      {{{}, 3005, "Serverfehler \xe2\x80\x93 bitte sp\xc3\xa4ter"}, {failed + "(3005): Serverfehler \xe2\x80\x93 bitte sp\xc3\xa4ter"}},
      // A failure message and the close after it are one failure; two messages are two.
      {{{"fail: no credit"}, 1008, "closing"}, {partial("fail: no credit"), failed + "(0): fail: no credit"}},
      {{{"fail 1", "two", "fail 2"}, 1011, "x"},
       {partial("fail 1"), failed + "(0): fail 1", partial("two"), partial("fail 2"), failed + "(0): fail 2"}},
      {{{"fail"}, 1000, ""}, {partial("fail"), failed + "(0): fail"}},
  };
  for (const auto& c : cases) {
    // The server plays its ending only after the end marker, so each case has to finish the
    // session before draining it.
    FakeWsServer server(kelvo::testing::ending_at("END", nullptr, c.ending));
    auto out = run([&]() -> Task<std::vector<std::string>> {
      auto s = co_await open(server.url("/live"));
      if (!s) co_return std::vector<std::string>{"open: " + s.error().display()};
      (void)co_await (*s)->finish();
      co_return co_await drain_items((*s)->events());
    }());
    EXPECT_EQ(out, c.items) << c.ending.close_code << " " << c.ending.close_reason;
  }
}

TEST(LiveSession, AnAbnormalCloseCanMeanAnotherKindOfFailure) {
  FakeWsServer server(kelvo::testing::ending_at("END", nullptr, {{}, 4001, "Not Authorized"}));
  auto out = run([&]() -> Task<std::vector<std::string>> {
    // Connects by hand instead of using the helper above, because the specification has to be
    // changed before the session starts.
    auto conn = co_await remote_ws_connect(server.url("/live"), {});
    if (!conn) co_return std::vector<std::string>{conn.error().display()};
    LiveSessionSpec s = spec();
    // Given this function, the session takes the error for an abnormal close from it and not from
    // the default backend error. The second branch gives a different text, so a wrong code would
    // show in the result.
    s.close_failure = [](std::uint16_t code, std::string_view) {
      return code == 4001 ? stt_core::SttError::auth() : stt_core::SttError::internal("other");
    };
    auto ex = runtime::detail::base_executor(co_await boost::asio::this_coro::executor);
    auto session = start_live_session(ex, std::move(*conn), std::move(s));
    (void)co_await session->finish();
    co_return co_await drain_items(session->events());
  }());
  EXPECT_EQ(out, (std::vector<std::string>{"error: authentication failed"}));
}

TEST(LiveSession, AServiceThatSaysItIsOverWithoutClosingIsClosedWithAHandshake) {
  // Declared before the server, whose handler writes to it, so that it is still there when the
  // server is destroyed. The start value of -1 is no close code and shows that none was stored.
  std::atomic<int> client_close{-1};
  FakeWsServer server([&](WsPeer& peer) {
    while (auto f = peer.read()) {
      if (f->text && f->data == "END") break;
    }
    peer.send_text("over");
    // Reads on until the client ends the connection; the close code is known only after that.
    while (peer.read()) {
    }
    client_close = peer.client_close_code();
  });
  auto out = run([&]() -> Task<std::vector<std::string>> {
    auto s = co_await open(server.url("/live"));
    if (!s) co_return std::vector<std::string>{"open: " + s.error().display()};
    (void)co_await (*s)->push_audio(Bytes::copy("a"));
    (void)co_await (*s)->finish();
    co_return co_await drain_items((*s)->events());
  }());
  EXPECT_EQ(out, (std::vector<std::string>{partial("over")}));
  // The handler stores the code as its last step, so the test waits for it to finish before
  // looking.
  ASSERT_TRUE(server.wait_for_finished(1));
  // A close frame with the normal code, not a dropped connection.
  EXPECT_EQ(client_close.load(), 1000);
}

}  // namespace
}  // namespace kelvo::stt_remote_core
