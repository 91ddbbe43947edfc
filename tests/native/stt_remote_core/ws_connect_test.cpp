/*
 * Drives the WebSocket connector against local fake servers, plain and over TLS, and compares what
 * the client reports with what the server saw. The tests cover the upgrade request, refusals
 * before and during the handshake, URL splitting, message exchange, peer closes and certificate
 * checks. Simple tests run one operation at a time to its end, while the concurrency tests run a
 * coroutine that spawns a reader beside other work on the same connection. Server logs of
 * handshakes are read once the connection attempt has finished, in several tests after waiting for
 * the session to end.
 */
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "speech_support/fake_ws_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_remote_core/ws_connect.hpp"

namespace kelvo::stt_remote_core {
namespace {

using kelvo::testing::FakeWsServer;
using kelvo::testing::TestCertificate;
using kelvo::testing::WsPeer;
using kelvo::testing::run;
using stt_core::Bytes;
using stt_core::SttResult;
using namespace std::chrono_literals;

// Answers each message with "echo:" and its text until the client closes.
void echo(WsPeer& peer) {
  while (auto frame = peer.read()) {
    if (frame->text) {
      peer.send_text("echo:" + frame->data);
    } else {
      // Binary data goes back without the prefix, so a test can compare the bytes directly.
      peer.send_binary(frame->data);
    }
  }
}

// Opens a connection in a run of its own. The connection must stay usable afterwards, because
// later sends and receives are driven by separate runs.
SttResult<WsConnectionPtr> connect(std::string url, WsHeaders headers = {}, TlsTrust trust = {}) {
  return run(remote_ws_connect(std::move(url), std::move(headers), std::move(trust)));
}

// Lets a plain test body finish one coroutine step before it starts the next.
template <class T>
T await(Task<T> t) {
  return run(std::move(t));
}

TEST(WsConnect, OpensWithOnlyTheHandshakeAndCallerHeaders) {
  FakeWsServer server(echo);
  auto conn = connect(server.url("/v1/listen?model=nova-3&encoding=linear16"), {{"Authorization", "Token k"}});
  ASSERT_TRUE(conn) << conn.error().display();
  auto ws = *conn;
  ASSERT_TRUE(await(ws->send_text("hi")));
  auto reply = await(ws->receive());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, WsMessage::Kind::Text);
  EXPECT_EQ(reply->data, "echo:hi");
  // The length is given explicitly because the data begins with a zero byte, at which a string
  // built from the bare literal would end.
  ASSERT_TRUE(await(ws->send_binary(Bytes::copy(std::string("\0\1\2", 3)))));
  auto bin = await(ws->receive());
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, WsMessage::Kind::Binary);
  EXPECT_EQ(bin->data, std::string("\0\1\2", 3));
  ASSERT_TRUE(await(ws->close()));
  ASSERT_TRUE(server.wait_for_finished(1));

  auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.target, "/v1/listen?model=nova-3&encoding=linear16");
  EXPECT_EQ(hs.header("authorization"), "Token k");
  EXPECT_EQ(hs.header("upgrade"), "websocket");
  EXPECT_EQ(hs.header("sec-websocket-version"), "13");
  EXPECT_TRUE(hs.header("sec-websocket-key"));
  // The port is part of the Host header here because the server does not listen on the default
  // port of the scheme.
  EXPECT_EQ(hs.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(hs.count("user-agent"), 0u);
}

TEST(WsConnect, AnEmptyHeaderListSendsOnlyTheGeneratedHeaders) {
  FakeWsServer server(echo);
  auto conn = connect(server.url("/live?key=abc"));
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(server.wait_for_finished(0));
  (*conn).reset();
  // The test never calls close: resetting its pointer is enough to end the server's session.
  ASSERT_TRUE(server.wait_for_finished(1));
  auto hs = server.handshakes().at(0);
  for (const auto& [name, value] : hs.headers) {
    std::string lower;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char ch : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    const bool generated = lower == "host" || lower == "upgrade" || lower == "connection" ||
                           lower == "sec-websocket-key" || lower == "sec-websocket-version";
    EXPECT_TRUE(generated) << name;
  }
}

TEST(WsConnect, ALaterHeaderOfTheSameNameReplacesAnEarlierOne) {
  FakeWsServer server(echo);
  // The two spellings count as one header, since names are compared without regard to case. The
  // later value wins and the server sees a single entry.
  auto conn = connect(server.url(), {{"OpenAI-Beta", "one"}, {"openai-beta", "realtime=v1"}, {"Authorization", "Bearer k"}});
  ASSERT_TRUE(conn) << conn.error().display();
  (*conn).reset();
  ASSERT_TRUE(server.wait_for_finished(1));
  auto hs = server.handshakes().at(0);
  EXPECT_EQ(hs.count("openai-beta"), 1u);
  EXPECT_EQ(hs.header("openai-beta"), "realtime=v1");
}

TEST(WsConnect, BadUrlsAndHeadersFailBeforeAnyByteIsSent) {
  FakeWsServer server(echo);
  const std::string url = server.url("/x");
  struct Case {
    std::string url;
    WsHeaders headers;
    std::string prefix;
  };
  // The bad values end in a newline or a zero byte, and the error names the header without quoting
  // its value, which may be a key. The third case has a bad name and a bad value, and reports the
  // name, so names are checked first. An empty name leaves a blank before the colon.
  const Case cases[] = {
      {url, {{"Authorization", "Token key-from-env\n"}}, "transport error: ws header value Authorization: failed to parse header value"},
      {url, {{"X-Ok", "fine"}, {"xi-api-key", std::string("k\0", 2)}}, "transport error: ws header value xi-api-key: failed to parse header value"},
      {url, {{"Bad Name", "also bad\n"}}, "transport error: ws header name Bad Name: invalid HTTP header name"},
      {url, {{"", "v"}}, "transport error: ws header name : invalid HTTP header name"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/x", {}, "transport error: ws connect: "},
      {"ws://", {}, "transport error: ws connect: "},
      {"not a url at all", {}, "transport error: ws build request: "},
  };
  for (const auto& c : cases) {
    auto conn = connect(c.url, c.headers);
    ASSERT_FALSE(conn) << c.url;
    // Searching backwards from position 0 makes this a prefix test, which leaves the wording after
    // the prefix open.
    EXPECT_EQ(conn.error().display().rfind(c.prefix, 0), 0u) << conn.error().display();
    EXPECT_EQ(conn.error().display().find("key-from-env"), std::string::npos);
  }
  // The http case points at this live server, so a count of zero shows that its scheme was refused
  // before a connection was made.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(WsConnect, AnOrdinaryHttpAnswerFailsTheHandshakeNamingItsStatus) {
  const std::string declined = "transport error: ws connect: The WebSocket handshake was declined by the remote peer";
  // Longer than the 256 characters that the message keeps of this header, so the cut is visible.
  const std::string long_reason(400, 'r');
  struct Case {
    unsigned status;
    WsHeaders headers;
    std::string display;
  };
  // The message adds the status with its standard reason, or the number alone when there is none,
  // as for 555. The dg-error header is quoted whatever its letter case, and dg-request-id is left
  // out.
  const Case cases[] = {
      {403, {}, declined + " (HTTP 403 Forbidden)"},
      {401, {{"dg-error", "Invalid credentials."}, {"dg-request-id", "r-1"}}, declined + " (HTTP 401 Unauthorized, dg-error: Invalid credentials.)"},
      {429, {{"DG-Error", "Too many requests."}}, declined + " (HTTP 429 Too Many Requests, dg-error: Too many requests.)"},
      {500, {}, declined + " (HTTP 500 Internal Server Error)"},
      {555, {}, declined + " (HTTP 555)"},
      // What the server put in the header is quoted as UTF-8, and only so far.
      {400, {{"dg-error", "bad \xff byte"}}, declined + " (HTTP 400 Bad Request, dg-error: bad \xef\xbf\xbd byte)"},
      {400, {{"dg-error", long_reason}}, declined + " (HTTP 400 Bad Request, dg-error: " + std::string(256, 'r') + ")"},
  };
  for (const auto& c : cases) {
    FakeWsServer::Options refusing;
    refusing.refuse_status = c.status;
    refusing.refuse_headers = c.headers;
    FakeWsServer server(echo, refusing);
    // The caller's key goes out with the request, so the check below shows that a refusal does not
    // repeat it in the error text.
    auto conn = connect(server.url("/x"), {{"xi-api-key", "secret-value"}});
    ASSERT_FALSE(conn) << c.status;
    EXPECT_EQ(conn.error().kind(), stt_core::SttErrorKind::Transport);
    EXPECT_EQ(conn.error().display(), c.display);
    EXPECT_EQ(conn.error().display().find("secret-value"), std::string::npos);
    // A refused upgrade still counts as a handshake: the request did arrive, and was sent once
    // without a retry.
    EXPECT_EQ(server.handshakes().size(), 1u);
  }
  // The same over TLS.
  const TestCertificate cert = TestCertificate::make();
  FakeWsServer::Options refusing;
  refusing.tls = cert;
  refusing.refuse_status = 401;
  FakeWsServer secure(echo, refusing);
  // Trusting the test authority lets TLS succeed, so the failure comes from the 401 and not from
  // the certificate.
  auto conn = connect(secure.url("/x"), {}, TlsTrust{cert.ca_pem});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().display(), declined + " (HTTP 401 Unauthorized)");
}

TEST(WsConnect, UrlsWithoutAPortUseTheSchemesDefault) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host, port, host_header, path;
  };
  // A missing port becomes 443 for wss and 80 for ws, and the Host header then carries no port. An
  // explicit port appears in both places. IPv6 brackets are removed from the host used to connect
  // but kept in the header, and an empty path becomes a slash.
  const Case cases[] = {
      {"wss://api.example.test/v1/listen?x=1", true, "api.example.test", "443", "api.example.test", "/v1/listen?x=1"},
      {"ws://api.example.test", false, "api.example.test", "80", "api.example.test", "/"},
      {"ws://127.0.0.1:9000/a", false, "127.0.0.1", "9000", "127.0.0.1:9000", "/a"},
      {"wss://[::1]:8443/b", true, "::1", "8443", "[::1]:8443", "/b"},
  };
  for (const auto& c : cases) {
    auto t = detail::ws_target(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->path, c.path);
  }
}

TEST(WsConnect, APeerCloseIsReportedOnceAndThenTheHalfIsSpent) {
  FakeWsServer server([](WsPeer& peer) {
    peer.send_text("bye");
    peer.close(4001, "done");
  });
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  auto ws = *conn;
  auto first = await(ws->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "bye");
  auto closed = await(ws->receive());
  // The peer's close arrives as a message with its code and reason. A further receive then fails,
  // so a reader loop has to stop on either one.
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WsMessage::Kind::Close);
  EXPECT_EQ(closed->close_code, 4001);
  EXPECT_EQ(closed->data, "done");
  EXPECT_FALSE(await(ws->receive()));
}

// Returns how many messages came before an error or a close, so a result below n means the stream
// ended early. Taking the pointer by value keeps the connection alive for as long as the task
// runs.
Task<int> read_n(WsConnectionPtr ws, int n) {
  int seen = 0;
  while (seen < n) {
    auto m = co_await ws->receive();
    if (!m || m->kind == WsMessage::Kind::Close) break;
    ++seen;
  }
  co_return seen;
}

Task<bool> write_n(WsConnectionPtr ws, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await ws->send_text("m" + std::to_string(i));
    if (!r) co_return false;
  }
  co_return true;
}

// Starts the reader before the writer and joins both, so receives and sends overlap on one
// connection. A reader task that did not finish normally gives -1, which cannot be mistaken for a
// count of messages.
Task<std::pair<int, bool>> both_halves(WsConnectionPtr ws, int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = runtime::spawn(ex, read_n(ws, n));
  auto writer = runtime::spawn(ex, write_n(ws, n));
  auto wrote = co_await writer.join();
  auto read = co_await reader.join();
  co_return std::pair<int, bool>(read ? *read : -1, wrote ? *wrote : false);
}

TEST(WsConnect, TheTwoHalvesWorkFromTwoTasksAtOnce) {
  FakeWsServer server(echo);
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  auto [read, wrote] = run(both_halves(*conn, 200));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(read, 200);
}

// Whether a task waiting for a message that never comes ended once aborted (false when the
// abort did not reach the wait).
Task<bool> abort_a_waiting_receive(WsConnectionPtr ws) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The connection is passed as a parameter because parameters are kept in the coroutine frame. A
  // capture would live in the temporary lambda, which is gone once this statement ends.
  auto waiting = runtime::spawn(ex, [](WsConnectionPtr ws) -> Task<bool> {
    auto m = co_await ws->receive();
    co_return m.has_value();
  }(ws));
  co_await runtime::sleep(50ms);  // long enough for the read to be under way, mostly
  waiting.abort();
  // The limit turns an abort that does not reach the wait into a false result instead of a hanging
  // test.
  auto joined = co_await runtime::timeout(5s, waiting.join());
  // Two layers are checked: the join came back in time, and it carries no value because the task
  // was aborted. A receive that had returned by itself would have left a value there.
  co_return joined.has_value() && !*joined;
}

TEST(WsConnect, AbortingATaskThatWaitsForAMessageEndsItsWait) {
  // The server reads but never answers, so no message can end the client's wait before the abort
  // does.
  FakeWsServer server([](WsPeer& peer) {
    while (peer.read()) {
    }
  });
  auto conn = connect(server.url());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(run(abort_a_waiting_receive(*conn)));
}

TEST(WsConnect, SecureEndpointsVerifyThePeerAndItsName) {
  const TestCertificate cert = TestCertificate::make();
  FakeWsServer server(echo, {cert, std::nullopt});
  auto conn = connect(server.url("/secure"), {{"Authorization", "k"}}, TlsTrust{cert.ca_pem});
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(await((*conn)->send_text("over tls")));
  auto reply = await((*conn)->receive());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "echo:over tls");

  // The same server is refused without the extra trust, which shows that the success above
  // depended on the authority passed in.
  auto untrusted = connect(server.url("/secure"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().display().rfind("transport error: ws connect: ", 0), 0u);

  // The certificate names localhost and 127.0.0.1 only.
  const TestCertificate wrong = TestCertificate::make({"example.test"}, {});
  FakeWsServer misnamed(echo, {wrong, std::nullopt});
  // The issuer is trusted this time, so what fails is the name: the certificate was made for
  // example.test.
  auto mismatch = connect(misnamed.url("/x"), {}, TlsTrust{wrong.ca_pem});
  ASSERT_FALSE(mismatch);
  // The TLS failure comes before the upgrade request, so the server never sees the path or the
  // caller's headers.
  EXPECT_EQ(misnamed.handshakes().size(), 0u);
}

}  // namespace
}  // namespace kelvo::stt_remote_core

namespace kelvo::stt_remote_core {
namespace {

// Returns what the reader saw, in order, followed by the outcome of the close. A failed connect
// gives a list of one entry, which the size check in the test rejects.
Task<std::vector<std::string>> close_while_reading(std::string url) {
  auto conn = co_await remote_ws_connect(std::move(url), {});
  if (!conn) co_return std::vector<std::string>{conn.error().display()};
  auto ws = *conn;
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = runtime::spawn(ex, [](WsConnectionPtr ws) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto m = co_await ws->receive();
      if (!m) {
        seen.push_back("error: " + m.error().message);
        co_return seen;
      }
      if (m->kind == WsMessage::Kind::Close) {
        seen.push_back("close");
        co_return seen;
      }
      seen.push_back(m->data);
    }
  }(ws));
  (void)co_await ws->send_text("last");
  // The reader still has a receive pending or about to start, so the close must work alongside it
  // and let it finish. Joining the reader afterwards would hang if the close did not reach it.
  auto closed = co_await ws->close();
  auto got = co_await reader.join();
  std::vector<std::string> out = got ? *got : std::vector<std::string>{"join failed"};
  out.push_back(closed ? "closed" : "close failed: " + closed.error().message);
  co_return out;
}

TEST(WsConnect, ClosingOurHalfWhileTheOtherHalfReadsEndsTheReadWithTheClose) {
  FakeWsServer server([](WsPeer& peer) {
    while (auto f = peer.read()) peer.send_text("echo:" + f->data);
  });
  auto out = run(close_while_reading(server.url()));
  // The echo may be read before our close frame goes out, or be discarded by the handshake.
  if (out.size() == 3) EXPECT_EQ(out.front(), "echo:last");
  // At least two entries are needed before the next line steps back two from the end.
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(out.end() - 2, out.end()), (std::vector<std::string>{"close", "closed"}));
}

}  // namespace
}  // namespace kelvo::stt_remote_core
