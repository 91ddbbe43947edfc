// Streamed synthesis bodies: one chunk per body piece with the last held back to be marked
// final, errors that drop the held-back chunk, the once-only queue, and back-pressure that
// reaches the socket.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "runtime/time.hpp"
#include "speech_support/fake_http_server.hpp"
#include "stt_remote_core/http_client.hpp"
#include "tts_core/body_stream.hpp"
#include "tts_core/capability_tables.hpp"
#include "tts_support/drain.hpp"
#include "tts_support/flow_server.hpp"

namespace kelvo::tts_core {
namespace {

using stt_remote_core::HttpError;
using stt_remote_core::HttpResult;
using testing::run;
using namespace std::chrono_literals;

// A scripted body: a piece, the end, or an error.
using Piece = HttpResult<std::optional<std::string>>;
Piece data(std::string s) { return Piece(std::optional<std::string>(std::move(s))); }
Piece end() { return Piece(std::optional<std::string>()); }
Piece broken(std::string why) { return Piece(boost::system::in_place_error, HttpError(std::move(why), false)); }

PieceSource script(std::vector<Piece> pieces) {
  auto queue = std::make_shared<std::deque<Piece>>(pieces.begin(), pieces.end());
  return [queue]() -> Task<Piece> {
    auto make = [](std::shared_ptr<std::deque<Piece>> q) -> Task<Piece> {
      Piece p = std::move(q->front());
      q->pop_front();
      co_return p;
    };
    return make(queue);
  };
}

SynthesisStreamPtr stream_of(std::vector<Piece> pieces) {
  return run(start_piece_stream(script(std::move(pieces)), "test stream", mock_capabilities(),
                                AudioFormat::of(AudioFormat::Kind::Mp3)));
}

std::vector<std::string> items(ChunkStreamPtr s) { return testing::describe_chunks(std::move(s)); }

TEST(BodyStream, EachPieceIsOneChunkAndOnlyTheLastIsFinal) {
  struct Case {
    const char* name;
    std::vector<Piece> body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"three pieces", {data("a"), data("bb"), data("ccc"), end()}, {"0:a:more", "1:bb:more", "2:ccc:final"}},
      {"empty body", {end()}, {"0::final"}},
      {"empty pieces take no numbers", {data(""), data("a"), data(""), data(""), data("b"), data(""), end()},
       {"0:a:more", "1:b:final"}},
      {"only empty pieces", {data(""), data(""), end()}, {"0::final"}},
      {"error drops the held-back piece", {data("a"), data("b"), broken("connection reset")},
       {"0:a:more", "transport error: test stream: connection reset"}},
      {"error before anything", {broken("boom")}, {"transport error: test stream: boom"}},
  };
  for (const Case& c : cases) {
    auto stream = stream_of(c.body);
    EXPECT_EQ(items(stream->events()), c.expected) << c.name;
  }
}

TEST(BodyStream, TheQueueIsHandedOutOnceAndCloseOnlyGivesItUp) {
  // events twice: the second stream ends at once.
  auto s1 = stream_of({data("a"), end()});
  auto taken = s1->events();
  EXPECT_TRUE(items(s1->events()).empty());
  EXPECT_EQ(items(std::move(taken)), std::vector<std::string>{"0:a:final"});

  // close before events: nothing to read.
  auto s2 = stream_of({data("a"), end()});
  ASSERT_TRUE(run(s2->close()));
  EXPECT_TRUE(items(s2->events()).empty());
  ASSERT_TRUE(run(s2->close()));

  // close after events: what was handed out keeps delivering.
  auto s3 = stream_of({data("a"), data("b"), end()});
  auto kept = s3->events();
  ASSERT_TRUE(run(s3->close()));
  EXPECT_EQ(items(std::move(kept)), (std::vector<std::string>{"0:a:more", "1:b:final"}));
}

TEST(BodyStream, TheStreamReportsWhatItWasGiven) {
  auto s = run(start_piece_stream(script({end()}), "x", elevenlabs_capabilities(), AudioFormat::mulaw(8000)));
  EXPECT_EQ(&s->capabilities(), &elevenlabs_capabilities());
  EXPECT_EQ(s->format(), AudioFormat::mulaw(8000));
}

// ---- over HTTP ---------------------------------------------------------------------------

stt_remote_core::HttpClient client() { return stt_remote_core::HttpClient::build({}).value(); }

Task<SynthesisStreamPtr> open(stt_remote_core::HttpClient c, std::string url) {
  stt_remote_core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  auto sending = c.send(std::move(req));
  auto sent = co_await std::move(sending);
  auto starting = start_body_stream(std::move(sent.value()), "test stream", mock_capabilities(),
                                    AudioFormat::of(AudioFormat::Kind::Mp3));
  co_return co_await std::move(starting);
}

TEST(BodyStreamOverHttp, PiecesThatArriveApartBecomeChunksAndACutBodyEndsInAnError) {
  testing::FakeHttpServer server;
  testing::Reply whole;
  whole.pieces = {{0ms, "one"}, {150ms, "two"}, {150ms, "three"}};
  server.push(whole);
  testing::Reply cut;
  cut.pieces = {{0ms, "one"}, {150ms, "two"}, {150ms, "three"}};
  cut.cut_after = 6;
  server.push(cut);

  auto c = client();
  EXPECT_EQ(items(run(open(c, server.url()))->events()), (std::vector<std::string>{"0:one:more", "1:two:more", "2:three:final"}));
  auto broken_items = items(run(open(c, server.url()))->events());
  ASSERT_EQ(broken_items.size(), 2u);
  EXPECT_EQ(broken_items[0], "0:one:more");
  EXPECT_TRUE(broken_items[1].starts_with("transport error: test stream: ")) << broken_items[1];
}

Task<std::size_t> read_all_bytes(ChunkStreamPtr s, std::size_t& chunks, bool& ordered, std::size_t piece_size) {
  std::size_t total = 0;
  std::string expected_run;
  std::uint64_t seq = 0;
  for (;;) {
    auto next = s->next();
    auto item = co_await std::move(next);
    if (!item) co_return total;
    const AudioChunk& c = item->value();
    ordered = ordered && c.seq == seq++;
    // Byte k of the body belongs to piece k / piece_size, filled with 'a' + piece % 26.
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      const char want = static_cast<char>('a' + ((total + i) / piece_size) % 26);
      if (c.bytes.view()[i] != want) ordered = false;
    }
    total += c.bytes.size();
    ++chunks;
  }
}

TEST(BodyStreamOverHttp, ASlowReaderHoldsTheTransferBackUntilItReadsOn) {
  // 32 MiB: far more than the queue of 64, the client's buffer and the sockets' buffers.
  testing::FlowServer server(1024, 32 * 1024);
  auto c = client();
  auto stream = run(open(c, server.url()));
  auto events = stream->events();

  // Nobody reads: the writer must come to a stop well short of the whole body.
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = server.written();
    if (i > 10 && now == last) break;
    last = now;
  }
  const std::size_t stalled = server.written();
  EXPECT_LT(stalled, server.total_bytes() / 2) << "the body kept flowing with nobody reading";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.written(), stalled);

  // Meanwhile the same client still serves other requests.
  testing::FakeHttpServer other;
  other.push(testing::Reply::text(200, "fine"));
  EXPECT_EQ(items(run(open(c, other.url()))->events()), std::vector<std::string>{"0:fine:final"});

  // Reading on brings every byte, in order.
  std::size_t chunks = 0;
  bool ordered = true;
  EXPECT_EQ(run(read_all_bytes(std::move(events), chunks, ordered, 32 * 1024)), server.total_bytes());
  EXPECT_TRUE(ordered);
  EXPECT_GT(chunks, 64u);
  EXPECT_EQ(server.finished(), 1u);
}

TEST(BodyStreamOverHttp, ClosingTheStreamLetsTheBodyBeReadToItsEnd) {
  testing::FlowServer server(256, 32 * 1024);
  auto c = client();
  auto stream = run(open(c, server.url()));
  ASSERT_TRUE(run(stream->close()));
  stream.reset();
  // The transfer is not cancelled: the reader discards what it would publish and goes on.
  for (int i = 0; i < 500 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.finished(), 1u);
  EXPECT_EQ(server.written(), server.total_bytes());
}

}  // namespace
}  // namespace kelvo::tts_core
