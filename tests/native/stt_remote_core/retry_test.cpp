/*
 * Checks the retry rules without a network: which errors earn another try, how long each pause
 * lasts, and what the loop returns and logs. Most loop tests hand a list of outcomes to a helper,
 * which plays them through a scripted attempt and gives back the result, the number of calls, the
 * retry log records and the time taken. Tests that must cut a pause short build the same script
 * themselves and wrap the loop in a timeout. The script is shared between test and attempts, so
 * its call count can be read after the loop has ended or been dropped.
 */
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "core/log.hpp"
#include "runtime/time.hpp"
#include "stt_remote_core/retry.hpp"

namespace kelvo::stt_remote_core {
namespace {

using stt_core::SttError;
using stt_core::SttResult;
using kelvo::testing::run;

// The outcomes the attempts give, in order, and how many attempts were made.
struct Script {
  std::deque<SttResult<int>> outcomes;
  int calls = 0;
};

// The shared pointer is taken by value so that the coroutine frame keeps the script alive while it
// is suspended. The script must still hold an outcome when an attempt starts, so a test lists one
// for each attempt it expects.
Task<SttResult<int>> scripted_attempt(std::shared_ptr<Script> s) {
  ++s->calls;
  SttResult<int> r = std::move(s->outcomes.front());
  s->outcomes.pop_front();
  co_return r;
}

struct Outcome {
  SttResult<int> result;
  int calls;
  // Holds the retry loop's own records, with those of other log targets left out.
  std::vector<log::Record> records;
  std::chrono::milliseconds elapsed;
};

Outcome retry(RetryPolicy policy, std::vector<SttResult<int>> outcomes) {
  auto script = std::make_shared<Script>();
  for (auto& o : outcomes) script->outcomes.push_back(std::move(o));
  // The sink has to exist before the loop runs, and at Debug level, because the backoff records
  // are logged at that level.
  log::CaptureSink sink(log::Level::Debug);
  const auto start = std::chrono::steady_clock::now();
  auto factory = [script] { return scripted_attempt(script); };
  SttResult<int> r = run(retry_with_backoff(policy, factory));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::vector<log::Record> records;
  for (auto& rec : sink.records()) {
    if (rec.target == kRetryTarget) records.push_back(rec);
  }
  return Outcome{std::move(r), script->calls, std::move(records), elapsed};
}

// Flattens a record into key and value pairs, so that one comparison covers the names, the values,
// their order and the absence of extra fields.
std::vector<std::pair<std::string, std::string>> fields(const log::Record& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : r.fields) out.emplace_back(f.key, f.value);
  return out;
}

// A policy whose pauses cost nothing, for tests that only count attempts.
RetryPolicy instant(std::uint32_t attempts) { return RetryPolicy{0, 0, attempts, 2.0f}; }

TEST(RetryClassification, OnlyServerErrorsTransportAndRateLimitsAreRepeated) {
  struct Case {
    SttError error;
    bool transient;
  };
  // The backend cases sit on both sides of the range: 500 and 599 are repeated, while 499 and 600
  // are not. Status 0 is outside it as well.
  const Case cases[] = {
      {SttError::backend(500, ""), true},        {SttError::backend(503, ""), true}, {SttError::backend(599, ""), true},
      {SttError::backend(600, ""), false},       {SttError::backend(499, ""), false}, {SttError::backend(404, ""), false},
      {SttError::backend(0, ""), false},         {SttError::transport("x"), true},   {SttError::rate_limited(5), true},
      {SttError::auth(), false},                 {SttError::audio_decode("x"), false}, {SttError::unsupported_format("x"), false},
      {SttError::unsupported("diarization"), false}, {SttError::model_load("x"), false}, {SttError::io("x"), false},
      {SttError::serialization("x"), false},     {SttError::internal("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.error), c.transient) << c.error.display();
}

TEST(RetryClassification, PausesGrowToTheCeilingAndRateLimitsWaitAsAsked) {
  const RetryPolicy defaults;
  // The values are the first pause, the ceiling, the number of attempts and the multiplier.
  const RetryPolicy eight{250, 8000, 8, 2.0f};
  // Each pause is 250 times 2 to the power n - 1. The sixth is 250 * 32 = 8000, just at the
  // ceiling, and the seventh would be 16000 but is held to 8000.
  const std::uint64_t expected[] = {250, 500, 1000, 2000, 4000, 8000, 8000};
  for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(backoff_ms(eight, n), expected[n - 1]) << n;
  EXPECT_EQ(pause_ms(defaults, 1, SttError::rate_limited(30000)), 30000u);  // not capped
  EXPECT_EQ(pause_ms(defaults, 3, SttError::rate_limited(1000)), 1000u);    // not multiplied
  EXPECT_EQ(backoff_ms(RetryPolicy{300, 8000, 5, 1.0f}, 4), 300u);
  EXPECT_EQ(backoff_ms(RetryPolicy{0, 8000, 5, 2.0f}, 3), 0u);
  // A multiplier that is not a number gives the ceiling, not zero or an undefined conversion.
  EXPECT_EQ(backoff_ms(RetryPolicy{250, 8000, 5, std::nanf("")}, 2), 8000u);
  // The growth here goes far beyond what 64 bits hold, so the result must stop at the ceiling,
  // which is itself the largest value.
  EXPECT_EQ(backoff_ms(RetryPolicy{250, std::numeric_limits<std::uint64_t>::max(), 99, 1e30f}, 90),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(backoff_ms(RetryPolicy{1000, 8000, 3, 0.5f}, 2), 500u);
  // 1000 * -2 would be negative, which an unsigned pause cannot hold, so it becomes 0.
  EXPECT_EQ(backoff_ms(RetryPolicy{1000, 8000, 3, -2.0f}, 2), 0u);
}

TEST(RetryLoop, ASuccessEndsTheLoopWithoutPauseOrRecord) {
  auto o = retry(RetryPolicy{}, {SttResult<int>(7)});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(*o.result, 7);
  EXPECT_EQ(o.calls, 1);
  EXPECT_TRUE(o.records.empty());
}

TEST(RetryLoop, AServerErrorThenSuccessPausesOnceWithTheFirstBackoff) {
  auto o = retry(RetryPolicy{}, {SttError::backend(503, "busy"), SttResult<int>(1)});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.calls, 2);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].level, log::Level::Debug);
  EXPECT_EQ(o.records[0].message, "stt retry: transient error, backing off");
  using F = std::vector<std::pair<std::string, std::string>>;
  // The attempt field counts from 1 and names the try that just failed. The parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(fields(o.records[0]), (F{{"attempt", "1"}, {"backoff_ms", "250"}, {"error", "backend rejected request (503): busy"}}));
  EXPECT_GE(o.elapsed.count(), 250);
}

TEST(RetryLoop, ThreeTransportFailuresReturnTheThirdAfterTwoRecords) {
  auto o = retry(RetryPolicy{}, {SttError::transport("a"), SttError::transport("b"), SttError::transport("c")});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), SttError::transport("c"));
  EXPECT_EQ(o.calls, 3);
  // Three failures leave two records, because the last is returned without a pause. The pauses add
  // up to 250 + 500 = 750 ms.
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(*o.records[0].field("attempt"), "1");
  EXPECT_EQ(*o.records[0].field("backoff_ms"), "250");
  EXPECT_EQ(*o.records[1].field("attempt"), "2");
  EXPECT_EQ(*o.records[1].field("backoff_ms"), "500");
  EXPECT_GE(o.elapsed.count(), 750);
}

TEST(RetryLoop, ARateLimitWaitsItsOwnPause) {
  // The ceiling of 10 ms applies to computed backoff but not to the pause a rate limit asks for,
  // so the full 1000 ms is waited.
  auto o = retry(RetryPolicy{250, 10, 3, 2.0f}, {SttError::rate_limited(1000), SttResult<int>(2)});
  ASSERT_TRUE(o.result);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(*o.records[0].field("backoff_ms"), "1000");
  EXPECT_GE(o.elapsed.count(), 1000);
}

// A Retry-After of 1e10 s or more once overflowed the timer's nanoseconds and came back at
// once; it is a pause of centuries, seen here as still waiting when the test gives up on it.
TEST(RetryLoop, AHugeRateLimitPauseIsWaitedNotSkipped) {
  // The first value is 1e10 seconds, or 1e19 nanoseconds, past the signed 64-bit limit of about
  // 9.2e18. The second is the largest whole number of seconds that fits as 64-bit milliseconds.
  const std::uint64_t huge[] = {10'000'000'000'000ull, 18'446'744'073'709'551'000ull,
                                std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t ms : huge) {
    auto script = std::make_shared<Script>();
    script->outcomes = {SttError::rate_limited(ms), SttResult<int>(1)};
    auto factory = [script] { return scripted_attempt(script); };
    log::CaptureSink sink(log::Level::Debug);
    // An empty result means the timeout ended first. Had the pause been skipped, the second
    // outcome would have come back as a success within the 300 ms.
    auto r = run(runtime::timeout(std::chrono::milliseconds(300), retry_with_backoff(RetryPolicy{}, factory)));
    EXPECT_FALSE(r) << ms;
    EXPECT_EQ(script->calls, 1) << ms;
    // The record keeps the pause the service asked for.
    std::vector<std::string> logged;
    for (const auto& rec : sink.records()) {
      if (rec.target == kRetryTarget) logged.push_back(*rec.field("backoff_ms"));
    }
    EXPECT_EQ(logged, std::vector<std::string>{std::to_string(ms)});
  }

  // An ordinary one is still waited as given, then the next attempt comes.
  auto o = retry(RetryPolicy{}, {SttError::rate_limited(300), SttResult<int>(2)});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.calls, 2);
  EXPECT_GE(o.elapsed.count(), 300);
}

TEST(RetryLoop, FailuresThatAreNotTransientComeBackAtOnceUnchanged) {
  struct Case {
    SttError error;
  };
  const Case cases[] = {{SttError::auth()}, {SttError::backend(404, "nope")}, {SttError::backend(499, "x")}, {SttError::io("gone")}};
  for (const auto& c : cases) {
    // The success queued behind the error is bait: a wrong retry would return it and raise the
    // call count to 2.
    auto o = retry(instant(3), {c.error, SttResult<int>(1)});
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), c.error);
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.records.empty());
  }
  auto o = retry(instant(3), {SttError::backend(599, "x"), SttResult<int>(1)});
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.calls, 2);
}

TEST(RetryLoop, AttemptLimitsOfOneAndZero) {
  // With one attempt even a transient error comes back directly, with no pause and no record.
  auto one = retry(RetryPolicy{250, 8000, 1, 2.0f}, {SttError::transport("t")});
  EXPECT_EQ(one.result.error(), SttError::transport("t"));
  EXPECT_EQ(one.calls, 1);
  EXPECT_TRUE(one.records.empty());

  // With no attempts allowed the factory is never called, so the empty script is not touched.
  // There is no earlier error to return, and the loop supplies an internal one.
  auto zero = retry(RetryPolicy{250, 8000, 0, 2.0f}, {});
  ASSERT_FALSE(zero.result);
  EXPECT_EQ(zero.result.error().display(), "internal: retry: exhausted with no last error");
  EXPECT_EQ(zero.calls, 0);
}

TEST(RetryLoop, AZeroInitialPauseStillRecordsEachBackoff) {
  auto o = retry(instant(3), {SttError::transport("a"), SttError::transport("b"), SttResult<int>(3)});
  ASSERT_TRUE(o.result);
  ASSERT_EQ(o.records.size(), 2u);
  EXPECT_EQ(*o.records[1].field("backoff_ms"), "0");
}

TEST(RetryLoop, CancellingTheCallDropsThePendingPause) {
  auto script = std::make_shared<Script>();
  script->outcomes = {SttError::transport("a"), SttResult<int>(1)};
  auto factory = [script] { return scripted_attempt(script); };
  // The pause is 10 seconds and the limit 50 ms, so the loop is dropped while waiting. The unused
  // success in the script would show up as a second call.
  auto r = run(runtime::timeout(std::chrono::milliseconds(50), retry_with_backoff(RetryPolicy{10000, 10000, 3, 1.0f}, factory)));
  EXPECT_FALSE(r);
  EXPECT_EQ(script->calls, 1);
}

}  // namespace
}  // namespace kelvo::stt_remote_core
