/*
 * Checks the HTTP client from both ends: local fake servers record what arrived, and the tests
 * compare that with what the caller got back. The small builders make a request, a coroutine sends
 * it and flattens the response, and fetch runs that coroutine to its end so that a test body reads
 * as plain blocking code. Scripted servers hand out pushed replies in order, one per request, so
 * the order of the pushes has to match the order of the requests, redirects included. Servers
 * built with a handler answer each request alike. Timing tests rely on margins of a hundred
 * milliseconds or more between a limit and the reply's schedule.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "runtime/time.hpp"
#include "speech_support/fake_http_server.hpp"
#include "speech_support/test_certificate.hpp"
#include "stt_remote_core/http_client.hpp"

namespace kelvo::stt_remote_core {
namespace {

using kelvo::testing::FakeHttpServer;
using kelvo::testing::Reply;
using kelvo::testing::TestCertificate;
using kelvo::testing::run;
using namespace std::chrono_literals;

// A response reduced to plain values, so it can be checked after the coroutine and its response
// object are gone. The body is filled whichever way it was read, but the pieces stay empty unless
// the body was read chunk by chunk.
struct Got {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> pieces;
};

// The client and request are taken by value so that they live in the coroutine frame across every
// suspension. A failure to send and a failure while reading the body both come back as the error
// of the same result; an HTTP error status is no failure here.
Task<HttpResult<Got>> exchange(HttpClient client, HttpRequest req, bool by_pieces) {
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return HttpResult<Got>(boost::system::in_place_error, resp.error());
  Got g;
  g.status = resp->status();
  g.headers = resp->headers();
  if (by_pieces) {
    for (;;) {
      // A chunk read has three outcomes: an error, an empty optional for the end of the body, or a
      // piece. The error has to be tested first, because only a successful result can be looked
      // into for the end marker.
      auto piece = co_await resp->next_chunk();
      if (!piece) co_return HttpResult<Got>(boost::system::in_place_error, piece.error());
      if (!*piece) break;
      // Append before the move on the next step: once the piece has been moved into the list its
      // content can no longer be relied on.
      g.body += **piece;
      g.pieces.push_back(std::move(**piece));
    }
  } else {
    auto body = co_await resp->read_all();
    if (!body) co_return HttpResult<Got>(boost::system::in_place_error, body.error());
    g.body = std::move(*body);
  }
  co_return g;
}

// Blocks the test until the exchange is over. The client is copied into the coroutine, so one
// client can serve several fetches in a row and its connections can be reused between them.
HttpResult<Got> fetch(const HttpClient& client, HttpRequest req, bool by_pieces = false) {
  return run(exchange(client, std::move(req), by_pieces));
}

HttpClient client(HttpClient::Options opts = {}) { return HttpClient::build(std::move(opts)).value(); }

// The method is left at the default of HttpRequest, so these requests also depend on that default.
HttpRequest get(std::string url, std::vector<HttpHeader> headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The body is a std::string with its own length, so NUL bytes inside it count as data and do not
// end it.
HttpRequest post(std::string url, std::string body, std::vector<HttpHeader> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = Bytes::adopt(std::move(body));
  return r;
}

TEST(HttpClient, SendsTheRequestLineHeadersAndRawBodyWithTheUserAgent) {
  FakeHttpServer server;
  server.push(Reply::json(201, R"({"ok":true})").with("Retry-After", "2"));
  // The length is given because the data starts with a NUL, at which a plain C string would end: 3
  // raw bytes and 5 letters make 8. The literal is split in two because a hex escape takes as many
  // hex digits as follow it, and the "a" of "audio" would be read as part of \xff.
  std::string body("\x00\x01\xff" "audio", 8);
  auto got = fetch(client(), post(server.url("/v1/listen?model=nova-3&smart_format=true"), body,
                                  {{"Authorization", "Token k", true}, {"Content-Type", "audio/wav"}}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"ok":true})");
  auto reqs = server.requests();
  // Fatal on purpose: the checks below index the first request, which must exist.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/listen?model=nova-3&smart_format=true");
  EXPECT_EQ(reqs[0].header("user-agent"), "kelvo-agents-stt/0.21.0");
  EXPECT_EQ(reqs[0].header("authorization"), "Token k");
  EXPECT_EQ(reqs[0].header("content-type"), "audio/wav");
  EXPECT_EQ(reqs[0].body, body);
  // An Expect header would ask the server for an interim 100 answer before the body is sent,
  // costing a wait when a server does not give one.
  EXPECT_EQ(reqs[0].count("expect"), 0u);
}

// Statuses such as 429 and 503 are successful results with a status, so the caller can still read
// the body and the headers to decide on a retry.
TEST(HttpClient, ResponseHeadersAndStatusesComeBackAsTheyWereSent) {
  FakeHttpServer server;
  server.push(Reply::text(429, "slow down").with("Retry-After", "+3"));
  server.push(Reply::text(503, "busy"));
  HttpClient c = client();
  auto limited = fetch(c, get(server.url("/a")));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, "slow down");
  bool found = false;
  // Name and value are compared exactly, so this fails if the client changes the case of the name
  // or normalises "+3" to "3".
  for (const auto& [k, v] : limited->headers) found = found || (k == "Retry-After" && v == "+3");
  EXPECT_TRUE(found);
  auto busy = fetch(c, get(server.url("/b")));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
}

TEST(HttpClient, ARequestCanNameItsOwnUserAgentAndEmptyHeaderValues) {
  FakeHttpServer server;
  server.push(Reply::text(200, ""));
  auto got = fetch(client(), get(server.url(), {{"User-Agent", "other/1"}, {"X-Empty", ""}}));
  ASSERT_TRUE(got);
  auto r = server.requests().at(0);
  // A count of one shows that the caller's value replaced the default user agent; a second line
  // with the default would make it two.
  EXPECT_EQ(r.count("user-agent"), 1u);
  EXPECT_EQ(r.header("user-agent"), "other/1");
  // The lookup gives an optional, so a header that was dropped for being empty would not compare
  // equal to the empty text.
  EXPECT_EQ(r.header("x-empty"), "");
}

TEST(HttpClient, MultipartPartsGoInOrderWithTheirNamesAndTypes) {
  FakeHttpServer server;
  server.push(Reply::json(200, "{}"));
  HttpRequest r;
  r.method = "POST";
  r.url = server.url("/v1/audio/transcriptions");
  // The parts are listed in the order in which they must appear on the wire. The file bytes carry
  // an explicit length of 6, since the literal would otherwise end at the first NUL and send just
  // the four letters.
  r.body = std::vector<MultipartPart>{
      MultipartPart::file("file", Bytes::copy(std::string("RIFF\0\0", 6)), "clip.wav", "audio/wav"),
      MultipartPart::text("model", "whisper-1"),
      MultipartPart::text("timestamp_granularities[]", "word"),
  };
  auto got = fetch(client(), std::move(r));
  ASSERT_TRUE(got) << got.error().message;
  auto req = server.requests().at(0);
  auto ct = req.header("content-type").value_or("");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  // The boundary is picked by the client, so it is read back from the header. Everything after the
  // prefix counts as boundary, which means that a further parameter on the header would break the
  // searches below.
  const std::string boundary = ct.substr(std::string("multipart/form-data; boundary=").size());
  const std::string& b = req.body;
  // The search spans the part's headers, the payload and the next delimiter in one string, so it
  // also proves that nothing was added or lost between the last payload byte and the boundary.
  const auto file = b.find("Content-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           std::string("RIFF\0\0", 6) + "\r\n--" + boundary);
  const auto model = b.find("Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n");
  // The two dashes after the boundary mark the closing delimiter, so this matches only if this
  // part is the last one.
  const auto gran = b.find("name=\"timestamp_granularities[]\"\r\n\r\nword\r\n--" + boundary + "--");
  EXPECT_NE(file, std::string::npos) << b;
  EXPECT_NE(model, std::string::npos);
  EXPECT_NE(gran, std::string::npos);
  // The offsets follow the order of the parts. They mean something only when all three were found,
  // because npos is the largest value and would pass as "later".
  EXPECT_LT(file, model);
  EXPECT_LT(model, gran);
}

TEST(HttpClient, FormsThatWouldBreakTheirOwnFramingAreRefused) {
  FakeHttpServer server;
  struct Case {
    MultipartPart part;
    std::string_view message;  // empty: sent
  };
  auto file = [](std::string name, std::string type) { return MultipartPart::file("file", Bytes::copy("x"), std::move(name), std::move(type)); };
  // A content type needs a type, a slash and a subtype, with optional parameters after it; blanks
  // or line breaks inside the subtype are refused. Quotes and line breaks in a file name are
  // accepted because the name is encoded on sending, while a part name with a carriage return is
  // refused. The messages show control characters escaped, so an error stays on one line.
  const Case cases[] = {
      {file("a.wav", "audio/wav"), ""},
      {file("a.wav", "audio/wav; rate=16000"), ""},
      {file("a.wav", "audio/x-wav+more.1"), ""},
      {file("a.wav", "audio"), "multipart mime: invalid content type \"audio\""},
      {file("a.wav", "audio/"), "multipart mime: invalid content type \"audio/\""},
      {file("a.wav", "/wav"), "multipart mime: invalid content type \"/wav\""},
      {file("a.wav", "audio/wav\r\nX-Injected: 1"), "multipart mime: invalid content type \"audio/wav\\r\\nX-Injected: 1\""},
      {file("a.wav", "audio/w av"), "multipart mime: invalid content type \"audio/w av\""},
      {file("a\".wav", "audio/wav"), ""},
      {file("a\n.wav", "audio/wav"), ""},
      {MultipartPart::text("mo\rdel", "x"), "multipart mime: invalid part name \"mo\\rdel\""},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // The same verdict is asked of the checking function and, further down, of the client itself,
    // so the two cannot drift apart unnoticed.
    EXPECT_EQ(multipart_problem({c.part}).has_value(), !c.message.empty()) << c.message;
    // A reply is queued only for a form that will be sent. A leftover one would be handed to a
    // later case.
    if (c.message.empty()) server.push(Reply::text(200, ""));
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/form");
    // The part under test comes second, after a good one, so a check that looked only at the first
    // part would fail here.
    r.body = std::vector<MultipartPart>{MultipartPart::text("model", "m"), c.part};
    auto got = fetch(client(), std::move(r));
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().message;
      ++sent;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // Of the eleven cases five are sent and six refused, so the server must have seen exactly 5
  // requests: a refused form never reaches it.
  EXPECT_EQ(server.request_count(), sent);
}

// The file name of a form part as it reached the server, between the quotes of its
// Content-Disposition line.
std::string sent_file_name(const std::string& body) {
  const std::string key = "filename=\"";
  const auto start = body.find(key);
  // The markers in angle brackets match no expected name, so a failed comparison tells whether the
  // key or its closing quote was missing.
  if (start == std::string::npos) return "<none>";
  // The end is a quote followed by a line break, not just a quote. A raw quote inside the name is
  // therefore returned as part of it and shows up in the comparison instead of cutting the name
  // short.
  const auto end = body.find("\"\r\n", start + key.size());
  if (end == std::string::npos) return "<unterminated>";
  return body.substr(start + key.size(), end - start - key.size());
}

TEST(HttpClient, AnyFileNameUploadsWithItsControlBytesAndQuotesPercentEncoded) {
  // This server answers through a handler, so the number of cases can change without queueing
  // replies to match.
  FakeHttpServer server([](const auto&) { return Reply::text(200, ""); });
  struct Case {
    std::string name;
    std::string sent;
  };
  // Control bytes, DEL and double quotes become percent codes, while a percent sign and UTF-8
  // bytes pass through as they are. The name with a NUL needs its length: 3 letters, 4 control
  // bytes and 4 characters of suffix make 11.
  const Case cases[] = {
      {"plain name.wav", "plain name.wav"},
      {"say \"hi\".wav", "say %22hi%22.wav"},
      {"tab\there.wav", "tab%09here.wav"},
      {"two\r\nlines.wav", "two%0D%0Alines.wav"},
      {std::string("nul\0\x01\x1f\x7f.wav", 11), "nul%00%01%1F%7F.wav"},
      {"100%.wav", "100%.wav"},
      {"caf\xc3\xa9.wav", "caf\xc3\xa9.wav"},
  };
  HttpClient c = client();
  for (const auto& k : cases) {
    EXPECT_EQ(form_file_name(k.name), k.sent);
    EXPECT_FALSE(multipart_problem({MultipartPart::file("file", Bytes::copy("x"), k.name, "audio/wav")}));
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/form");
    r.body = std::vector<MultipartPart>{MultipartPart::file("file", Bytes::copy("RIFF"), k.name, "audio/wav")};
    auto got = fetch(c, std::move(r));
    ASSERT_TRUE(got) << got.error().message;
    // The server is shared by all the cases, so the latest request is the one that belongs to this
    // case.
    const std::string body = server.requests().back().body;
    EXPECT_EQ(sent_file_name(body), k.sent);
    // Nothing of the name spills into the part's own lines.
    EXPECT_NE(body.find("\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n"), std::string::npos) << body;
  }
}

TEST(HttpClient, ABodyPastItsLimitFailsTheReadAndEndsTheTransfer) {
  FakeHttpServer server;
  constexpr std::size_t kLimit = 100 * 1024;
  Reply declared = Reply::text(200, "short");
  // The header declares 1 GiB while the body has 5 bytes. Getting the size error here means that
  // the declared length was enough to refuse the body, since the bytes themselves are far below
  // the limit.
  declared.headers.emplace_back("Content-Length", "1073741824");
  declared.close_after = true;
  // This reply declares no length, so the client can only count what arrives. The limit is 100 KiB
  // and pieces are 16 KiB: six make 96 KiB and still fit, the seventh makes 112 KiB and must end
  // the read.
  Reply chunked;
  // Over ten seconds of body, were it read to its end.
  for (int i = 0; i < 2000; ++i) chunked.pieces.push_back({5ms, std::string(16 * 1024, 'x')});
  // The limit itself is allowed, one byte more is not: 102400 bytes pass and 102401 fail.
  const Reply at_limit = Reply::text(200, std::string(kLimit, 'y'));
  const Reply sized = Reply::text(200, std::string(kLimit + 1, 'z'));
  // The replies are used up by one good read, three refused ones and a last good one. The last
  // shows that the client still works after giving up on transfers, so the order matters.
  for (const Reply& r : {at_limit, declared, chunked, sized, at_limit}) server.push(r);

  auto read = [&](HttpClient& c) {
    // The inner lambda captures nothing and gets everything by value, since parameters are kept in
    // the coroutine frame whereas captures would stay in the lambda object.
    auto exchange = [](HttpClient c, std::string url, std::size_t limit) -> Task<HttpResult<std::string>> {
      auto resp = co_await c.send(get(std::move(url)));
      if (!resp) co_return HttpResult<std::string>(boost::system::in_place_error, resp.error());
      co_return co_await resp->read_all(limit);
    };
    return run(exchange(c, server.url(), kLimit));
  };
  const std::string too_large = "the response body is larger than 102400 bytes";
  HttpClient c = client();
  auto whole = read(c);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), kLimit);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto refused = read(c);
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error().message, too_large) << i;
  }
  // The endless one was given up on, not read to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(read(c));
  // The default bound is far above any reply, and the same for every client.
  EXPECT_EQ(kMaxBodyBytes, std::size_t{256} << 20);
}

TEST(HttpClient, OnlyTheStartOfABodyIsReadUpToItsLimit) {
  FakeHttpServer server;
  Reply endless;
  // Ten thousand pieces of 1 KiB, one per millisecond, last about ten seconds; the first 64 of
  // them fill the limit.
  for (int i = 0; i < 10000; ++i) endless.pieces.push_back({1ms, std::string(1024, 'e')});
  server.push(Reply::text(503, "short"));
  server.push(endless);
  // Three times the limit, so most of this body is still unread when the caller already has its
  // result.
  server.push(Reply::text(503, std::string(3 * kMaxErrorBodyBytes, 'b')));
  auto read = [&](HttpClient& c) {
    auto exchange = [](HttpClient c, std::string url) -> Task<HttpResult<std::string>> {
      auto resp = co_await c.send(get(std::move(url)));
      if (!resp) co_return HttpResult<std::string>(boost::system::in_place_error, resp.error());
      // Unlike read_all with a limit, a longer body is no error here: the caller gets the first
      // bytes as a success. Without an argument the cut is at kMaxErrorBodyBytes.
      co_return co_await resp->read_up_to();
    };
    return run(exchange(c, server.url()));
  };
  HttpClient c = client();
  auto whole = read(c);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "short");
  const auto start = std::chrono::steady_clock::now();
  auto endless_start = read(c);
  ASSERT_TRUE(endless_start);
  EXPECT_EQ(*endless_start, std::string(kMaxErrorBodyBytes, 'e'));
  // Ten seconds of body, given up on after its first 64 KiB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The first two requests share a connection. The second leaves its body unfinished, so that
  // connection cannot be used again and this request opens the second one.
  auto cut = read(c);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(kMaxErrorBodyBytes, 'b'));
  // The short body left its connection for the next request; the others took theirs along.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, BodiesArriveAsTheirPiecesAndWholeWhenAskedWhole) {
  FakeHttpServer server;
  Reply split;
  // The pauses of 60 ms keep the pieces apart on the wire. Sent back to back they could arrive in
  // a single read, and the count of three below would not hold.
  split.pieces = {{0ms, "one "}, {60ms, "two "}, {60ms, "three"}};
  server.push(split);
  server.push(split);
  HttpClient c = client();
  auto by_pieces = fetch(c, get(server.url()), true);
  ASSERT_TRUE(by_pieces) << by_pieces.error().message;
  EXPECT_EQ(by_pieces->body, "one two three");
  EXPECT_EQ(by_pieces->pieces.size(), 3u);
  auto whole = fetch(c, get(server.url()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "one two three");
}

TEST(HttpClient, ConnectionsAreKeptAlive) {
  FakeHttpServer server([](const auto&) { return Reply::text(200, "ok"); });
  HttpClient c = client();
  // Each fetch is a separate run, so the pooled connection has to outlive the coroutine that
  // opened it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(c, get(server.url())));
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.connection_count(), 1u);
  // A copy of the client shares the pool.
  HttpClient copy = c;
  ASSERT_TRUE(fetch(copy, get(server.url())));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, BrokenExchangesFailWithTheLibrarysText) {
  FakeHttpServer server;
  Reply dropped;
  dropped.drop = true;
  server.push(dropped);
  // The body is cut at 100 of its 1000 bytes. The read must fail, as a short body handed over as a
  // success would look complete to the caller.
  Reply cut = Reply::text(200, std::string(1000, 'x'));
  cut.cut_after = 100;
  server.push(cut);
  HttpClient c = client();
  auto no_answer = fetch(c, get(server.url()));
  ASSERT_FALSE(no_answer);
  // The wording comes from the library underneath and may differ between its versions, so only its
  // presence is checked.
  EXPECT_FALSE(no_answer.error().message.empty());
  auto short_body = fetch(c, get(server.url()));
  ASSERT_FALSE(short_body);

  // Nothing listens on the port of a server that has gone.
  std::string gone;
  {
    FakeHttpServer temp;
    // The address is copied out while the server lives; when the scope ends the server goes, and
    // the address is still well formed but unanswered.
    gone = temp.url();
  }
  auto refused = fetch(c, get(gone));
  ASSERT_FALSE(refused);
  // Leaving out the first letter lets the search match both "Connect" and "connect".
  EXPECT_NE(refused.error().message.find("onnect"), std::string::npos) << refused.error().message;
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  FakeHttpServer server;
  struct Case {
    HttpHeader header;
    std::string_view message;
  };
  // Line breaks and DEL are refused in a value, and a blank is refused in a name. The messages
  // give the name of the header but not the value.
  const Case cases[] = {
      {{"Authorization", "Token k\n", true}, "invalid value for header Authorization"},
      {{"X-A", "a\rb"}, "invalid value for header X-A"},
      {{"X-B", std::string("a\x7f", 2)}, "invalid value for header X-B"},
      {{"Bad Name", "v"}, "invalid header name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    auto got = fetch(client(), get(server.url(), {c.header}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    // The value may be a key, and error texts tend to end up in logs, so the value must not be
    // repeated in them.
    EXPECT_EQ(got.error().message.find("Token k"), std::string::npos);
  }
  // Not even a connection was made, so the headers are checked before the client dials.
  EXPECT_EQ(server.connection_count(), 0u);
  // A tab and bytes above 127 are allowed.
  server.push(Reply::text(200, ""));
  EXPECT_TRUE(fetch(client(), get(server.url(), {{"X-Ok", "a\tb\xc3\xa9"}})));
}

TEST(HttpClient, TheReadLimitIsTheLongestPauseNotTheWholeExchange) {
  FakeHttpServer server;
  Reply trickle;
  // Four pauses of 150 ms add up to 600 ms, more than the limit of 400 ms, yet no single pause
  // comes near it. The read must succeed.
  trickle.pieces = {{0ms, "a"}, {150ms, "b"}, {150ms, "c"}, {150ms, "d"}, {150ms, "e"}};
  server.push(trickle);
  Reply stall;
  stall.pieces = {{0ms, "a"}, {700ms, "b"}};
  server.push(stall);
  Reply late;
  // Here the head of the reply itself is late, which shows that the limit also covers the wait for
  // the first byte.
  late.delay = 700ms;
  server.push(late);
  HttpClient::Options opts;
  opts.read = 400ms;
  HttpClient c = client(opts);
  auto slow_but_steady = fetch(c, get(server.url()));
  ASSERT_TRUE(slow_but_steady) << slow_but_steady.error().message;
  EXPECT_EQ(slow_but_steady->body, "abcde");
  auto stalled = fetch(c, get(server.url()));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().timed_out);
  auto no_head = fetch(c, get(server.url()));
  ASSERT_FALSE(no_head);
  EXPECT_TRUE(no_head.error().timed_out);
}

TEST(HttpClient, TheTotalLimitCoversTheWholeBody) {
  FakeHttpServer server;
  Reply trickle;
  // No pause is longer than 200 ms, but the body takes 600 ms altogether. The total of 350 ms runs
  // out between "b" and "c", so the call fails although the status and some of the body had
  // arrived.
  trickle.pieces = {{0ms, "a"}, {200ms, "b"}, {200ms, "c"}, {200ms, "d"}};
  server.push(trickle);
  HttpClient::Options opts;
  opts.total = 350ms;
  auto got = fetch(client(opts), get(server.url()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().timed_out);
}

TEST(HttpClient, ASlowReaderGetsEveryByteOfALargeBody) {
  std::string big(5 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with buffers whose size is
  // a power of two. A block that was lost, doubled or swapped changes the content even if the
  // length still fits.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  FakeHttpServer server;
  server.push(Reply::text(200, big));
  auto read_slowly = [](HttpClient c, std::string url) -> Task<HttpResult<std::string>> {
    auto resp = co_await c.send(get(std::move(url)));
    if (!resp) co_return HttpResult<std::string>(boost::system::in_place_error, resp.error());
    std::string out;
    for (;;) {
      auto piece = co_await resp->next_chunk();
      if (!piece) co_return HttpResult<std::string>(boost::system::in_place_error, piece.error());
      if (!*piece) co_return out;
      out += **piece;
      // Only the first 2 MiB are read slowly, so that data piles up ahead of the reader; the other
      // 3 MiB are then taken at full speed. Both holding the transfer back and resuming it get
      // exercised.
      if (out.size() < (2u << 20)) co_await runtime::sleep(1ms);
    }
  };
  auto got = run(read_slowly(client(), server.url()));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), big.size());
  // Compared as a boolean so that a failure does not print two strings of 5 MiB.
  EXPECT_TRUE(*got == big);
}

TEST(HttpClient, CancellingAPendingRequestEndsItsTransfer) {
  FakeHttpServer server;
  Reply hang;
  hang.hang = true;
  server.push(hang);
  HttpClient c = client();
  // The server never answers this request, so the result can only come from the timeout, which
  // abandons the send after 100 ms.
  auto r = run(runtime::timeout(100ms, c.send(get(server.url()))));
  EXPECT_FALSE(r);
  // The client goes on serving other requests.
  server.push(Reply::text(200, "after"));
  // The abandoned request used up the hanging reply, so this one must get the reply queued after
  // it.
  auto after = fetch(c, get(server.url()));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "after");
}

TEST(HttpClient, RedirectsKeepKeysOnTheirOriginOnly) {
  FakeHttpServer other;
  other.set_handler([](const auto&) { return Reply::text(200, "elsewhere"); });
  FakeHttpServer server;
  // Three replies serve two calls: the first call takes the 307 and the 200, the second takes the
  // 302 and finishes on the other server.
  server.push(Reply::text(307, "").with("Location", "/moved"));
  server.push(Reply::text(200, "here"));
  server.push(Reply::text(302, "").with("Location", other.url("/landing")));
  HttpClient c = client();
  // The third field marks a header as secret. Marked headers are dropped when a redirect leaves
  // the origin, custom ones such as xi-api-key just like Authorization, while unmarked headers
  // travel on.
  std::vector<HttpHeader> keys = {{"Authorization", "Bearer k", true}, {"xi-api-key", "k2", true}, {"X-Plain", "p"}};

  auto same = fetch(c, post(server.url("/start"), "body", keys));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "here");
  auto moved = server.requests().at(1);
  // The Location was only a path, so it was resolved against the address of the request that was
  // redirected.
  EXPECT_EQ(moved.target, "/moved");
  EXPECT_EQ(moved.method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(moved.body, "body");
  EXPECT_EQ(moved.header("authorization"), "Bearer k");
  EXPECT_EQ(moved.header("xi-api-key"), "k2");

  auto away = fetch(c, post(server.url("/start"), "body", keys));
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, "elsewhere");
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.method, "GET");  // 302 after POST becomes GET without a body
  EXPECT_EQ(landed.body, "");
  EXPECT_EQ(landed.count("authorization"), 0u);
  EXPECT_EQ(landed.count("xi-api-key"), 0u);
  EXPECT_EQ(landed.header("x-plain"), "p");
  EXPECT_EQ(landed.header("user-agent"), "kelvo-agents-stt/0.21.0");
}

TEST(HttpClient, EndlessRedirectsStop) {
  FakeHttpServer server([](const auto&) { return Reply::text(302, "").with("Location", "/again"); });
  auto got = fetch(client(), get(server.url()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "too many redirects");
  // Ten redirects are followed: the first request and ten more make 11, and the redirect in the
  // eleventh answer is the one refused.
  EXPECT_EQ(server.request_count(), 11u);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheTrustedRoots) {
  const TestCertificate cert = TestCertificate::make();
  FakeHttpServer server([](const auto&) { return Reply::text(200, "secure"); }, {cert});
  HttpClient::Options trusting;
  // The test authority is passed as the client's root, so this certificate chain can be verified
  // without touching the system's store.
  trusting.ca_pem = cert.ca_pem;
  auto ok = fetch(client(trusting), get(server.url("/x")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secure");
  EXPECT_EQ(server.requests().at(0).header("user-agent"), "kelvo-agents-stt/0.21.0");

  // The system's roots know nothing of the test authority.
  auto untrusted = fetch(client(), get(server.url("/x")));
  ASSERT_FALSE(untrusted);
  // A certificate for other names fails host-name verification.
  const TestCertificate wrong = TestCertificate::make({"example.test"}, {});
  FakeHttpServer misnamed([](const auto&) { return Reply::text(200, "x"); }, {wrong});
  HttpClient::Options trusting_wrong;
  // Its own authority is trusted here, so the name is the only thing left that can make the
  // handshake fail.
  trusting_wrong.ca_pem = wrong.ca_pem;
  auto mismatch = fetch(client(trusting_wrong), get(misnamed.url("/x")));
  ASSERT_FALSE(mismatch);
  // The handshake fails before any HTTP is written, so neither the path nor the headers reach a
  // server with the wrong name.
  EXPECT_EQ(misnamed.request_count(), 0u);
}

TEST(HttpClient, RuntimeSettingsBecomeTheClientsLimits) {
  struct Case {
    HttpSettings settings;
    std::optional<std::chrono::milliseconds> total, connect, read;
  };
  // Settings are in seconds and limits in milliseconds, so 10 becomes 10000 ms. An absent value
  // means no limit and does not fall back to the default: only a default-made HttpSettings gives
  // 120, 10 and 60 seconds.
  const Case cases[] = {
      {HttpSettings{}, 120000ms, 10000ms, 60000ms},
      {HttpSettings{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt, std::nullopt},
      {HttpSettings{std::nullopt, 10, std::nullopt}, std::nullopt, 10000ms, std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = build_http_client(c.settings);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->options().total, c.total);
    EXPECT_EQ(built->options().connect, c.connect);
    EXPECT_EQ(built->options().read, c.read);
    EXPECT_EQ(built->options().user_agent, "kelvo-agents-stt/0.21.0");
  }
}

}  // namespace
}  // namespace kelvo::stt_remote_core
