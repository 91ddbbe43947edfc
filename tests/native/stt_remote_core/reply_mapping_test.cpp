/*
 * Checks how HTTP replies become transcripts or errors, first through the mapping functions alone
 * and then over real requests to a fake server. In the second half a coroutine sends one POST and
 * maps its own reply, a factory makes a new coroutine for each try, and the retry loop drives
 * them. Replies are queued before the run in the order the tries will use them. Afterwards the
 * server's request log gives the number of tries and the pauses between them.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "speech_support/fake_http_server.hpp"
#include "stt_remote_core/http_client.hpp"
#include "stt_remote_core/http_status.hpp"
#include "stt_remote_core/retry.hpp"

namespace kelvo::stt_remote_core {
namespace {

using kelvo::testing::FakeHttpServer;
using kelvo::testing::Reply;
using kelvo::testing::run;
using stt_core::SttError;
using stt_core::SttResult;

// The accepted form is digits with an optional leading plus, and the number must fit in 64 bits.
// 18446744073709551615 is the largest that does; one more gives no value instead of wrapping. A
// fraction, sign, space or date that breaks the form also gives no value, not zero.
TEST(ReplyMapping, RetryAfterIsWholeSecondsOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {{"2", 2},      {"+3", 3},      {"0", 0},        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", {}}, {"1.5", {}}, {"", {}}, {"+", {}}, {" 2", {}}, {"-1", {}},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", {}}, {"2\xc3\xa9", {}}};
  for (const auto& c : cases) EXPECT_EQ(retry_after_secs(c.value), c.secs) << c.value;
}

TEST(ReplyMapping, StatusesBecomeTheirErrors) {
  struct Case {
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
    SttError error;
  };
  // For 429 the seconds become milliseconds: 2 gives 2000, an explicit 0 stays 0, and a missing
  // value gives 1000. The largest count saturates, since times 1000 it would overflow. A 403
  // ignores its Retry-After.
  const Case cases[] = {
      {401, {}, SttError::auth()},
      {403, 5, SttError::auth()},
      {429, {}, SttError::rate_limited(1000)},
      {429, 2, SttError::rate_limited(2000)},
      {429, 0, SttError::rate_limited(0)},
      {429, 18446744073709551615ull, SttError::rate_limited(18446744073709551615ull)},
      {503, {}, SttError::backend(503, "body")},
      {400, {}, SttError::backend(400, "body")},
  };
  for (const auto& c : cases) EXPECT_EQ(status_error(c.status, c.retry_after, "body"), c.error) << c.status;
}

TEST(ReplyMapping, BodiesAreReadAsLossyText) {
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literals are split because a hex escape takes as many hex digits as follow, so an unbroken
  // "\xffb" would read b as part of the escape.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");  // one replacement for a cut sequence
}

// One attempt the way the runtimes make them: a POST whose unsuccessful statuses are mapped.
Task<SttResult<std::string>> attempt(HttpClient client, std::string url) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = Bytes::copy("audio");
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return SttError::transport("test POST: " + resp.error().message);
  // The body is read before the status is looked at, because a failed reply needs its text for the
  // error too.
  auto body = co_await resp->read_all();
  if (!body) co_return SttError::transport("test body: " + body.error().message);
  if (resp->is_success()) co_return std::move(*body);
  std::optional<std::uint64_t> after;
  if (auto h = resp->header("retry-after")) after = retry_after_secs(*h);
  co_return status_error(resp->status(), after, lossy_utf8(*body));
}

struct Attempts {
  SttResult<std::string> result;
  std::vector<std::chrono::milliseconds> gaps;
  std::size_t requests;
};

Attempts retried(FakeHttpServer& server, RetryPolicy policy = {}) {
  HttpClient client = HttpClient::build({}).value();
  const std::string url = server.url("/v1/listen");
  // The factory copies the client and URL into each call, so a later try does not depend on state
  // an earlier one moved from.
  auto factory = [client, url] { return attempt(client, url); };
  Attempts out{run(retry_with_backoff(policy, factory)), {}, 0};
  auto reqs = server.requests();
  out.requests = reqs.size();
  // Gaps lie between neighbours, so three requests give two gaps and one request gives none.
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    out.gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i].arrived - reqs[i - 1].arrived));
  }
  return out;
}

TEST(RetryOverHttp, ServerErrorsAreRetriedOnTheSchedule) {
  FakeHttpServer server;
  server.push(Reply::text(503, "busy 1"));
  server.push(Reply::text(503, "busy 2"));
  server.push(Reply::text(503, "busy 3"));
  Attempts r = retried(server);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), SttError::backend(503, "busy 3"));
  // This must stop the test on a wrong count, as the gap indexes below rely on three requests.
  ASSERT_EQ(r.requests, 3u);
  // Bounds are lower limits because a busy machine can lengthen a pause but not shorten it.
  EXPECT_GE(r.gaps[0].count(), 250);
  EXPECT_GE(r.gaps[1].count(), 500);
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, "audio");
}

TEST(RetryOverHttp, RateLimitsWaitTheirRetryAfter) {
  FakeHttpServer server;
  server.push(Reply::text(429, "").with("Retry-After", "1"));
  server.push(Reply::text(429, "").with("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"));
  server.push(Reply::text(200, "transcript"));
  // The 10 ms ceiling keeps ordinary backoff tiny, so a gap of a second can come only from the
  // rate limit.
  Attempts r = retried(server, RetryPolicy{250, 10, 3, 2.0f});
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(*r.result, "transcript");
  ASSERT_EQ(r.requests, 3u);
  EXPECT_GE(r.gaps[0].count(), 1000);  // one second from the header
  EXPECT_GE(r.gaps[1].count(), 1000);  // a date counts as unusable: the default second
}

TEST(RetryOverHttp, AuthFailuresAndClientErrorsAreNotRetried) {
  FakeHttpServer server;
  server.push(Reply::text(401, "no"));
  Attempts auth = retried(server);
  EXPECT_EQ(auth.result.error(), SttError::auth());
  EXPECT_EQ(auth.requests, 1u);
  FakeHttpServer other;
  other.push(Reply::text(404, "missing"));
  Attempts missing = retried(other);
  EXPECT_EQ(missing.result.error(), SttError::backend(404, "missing"));
  EXPECT_EQ(missing.requests, 1u);
}

}  // namespace
}  // namespace kelvo::stt_remote_core
