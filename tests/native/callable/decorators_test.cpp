/*
 * Runs the retry, timeout, fallback and config decorators around small in-memory callables and
 * checks the labels, results, errors and contexts that come out. Calls go through call(), which
 * blocks the test thread until the task on the shared pool has ended, so recorded state can be
 * read straight afterwards. Scripted notes the input, trace and start time of a call before it
 * runs the script, so a record shows what the decorator passed in and not what the script did to
 * it. Waits between attempts are checked as lower bounds on real clock time, so a slow machine
 * does not break them.
 */
#include "callable/decorators.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::callable {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::constant;
using testing::failing;
using testing::Scripted;

// Retry and timeout wrap the inner label, so nesting reads from the outside in. Fallback names the
// primary alone and leaves the alternates out. A config with a run name replaces the label
// outright, and an empty name still counts as one: it gives "" and not "config(x)".
TEST(DecoratorLabels, NestAndNameTheirParts) {
  auto x = constant("x", 1);
  auto y = constant("y", 2);
  struct Case {
    CallablePtr callable;
    std::string label;
  };
  const Case cases[] = {
      {with_retry(x), "retry(x)"},
      {with_timeout(x, 10), "timeout(x)"},
      {with_retry(with_timeout(x, 10)), "retry(timeout(x))"},
      {with_fallbacks(x, {y, y}), "fallback(x)"},
      {with_config(x), "config(x)"},
      {with_config(x, RunConfig{"r", {"a"}, json::Value::object()}), "r"},
      {with_config(x, RunConfig{"", {}, json::Value::object()}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.callable->label(), c.label);
}

TEST(CallContext, DefaultsAndSharedExtensions) {
  CallContext ctx;
  EXPECT_TRUE(ctx.trace.empty());
  EXPECT_FALSE(ctx.agent_id);
  EXPECT_TRUE(ctx.extensions.empty());
  EXPECT_EQ(ctx.tokens, TokenBudget(1'000'000));
  EXPECT_EQ(ctx.time.remaining_ms, 3'600'000u);
  EXPECT_EQ(ctx.money.remaining_micro_usd, 1'000'000'000u);
  EXPECT_EQ(ctx.iterations.remaining, 1'000u);

  // Extensions are held through shared pointers and looked up by type, while the trace is a plain
  // vector. The copy below therefore gets its own trace but the same int: writing 8 through the
  // copy changes the original's 7.
  ctx.extensions.insert(std::make_shared<int>(7));
  ctx.trace.push_back("a");
  CallContext copy = ctx;
  copy.trace.push_back("b");
  *copy.extensions.get<int>() = 8;
  EXPECT_EQ(ctx.trace, std::vector<std::string>{"a"});
  EXPECT_EQ(*ctx.extensions.get<int>(), 8) << "copies share extension values";
  // Asking for a type that was not inserted yields null and does not throw.
  EXPECT_EQ(ctx.extensions.get<std::string>(), nullptr);
}

// ---- retry ----------------------------------------------------------------------------

TEST(Retry, NextBackoffTruncatesInSinglePrecisionAndCaps) {
  struct Case {
    std::uint64_t current;
    float multiplier;
    std::uint64_t max;
    std::uint64_t next;
  };
  // The product is cut toward zero, not rounded: 25 x 0.5 = 12.5 gives 12. Results above the cap
  // become the cap (3000 x 2 = 6000 gives 5000), negative and NaN products become 0, and an
  // infinite one lands on the cap.
  const Case cases[] = {
      {3000, 2.0f, 5000, 5000},
      {5000, 2.0f, 5000, 5000},
      {50, 0.5f, 5000, 25},
      {25, 0.5f, 5000, 12},
      {12, 0.5f, 5000, 6},
      {50, 0.0f, 5000, 0},
      {50, -1.0f, 5000, 0},
      {50, std::nanf(""), 5000, 0},
      {50, std::numeric_limits<float>::infinity(), std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      // 16777217 is not a float; it rounds to 16777216 before the multiplication.
      {16'777'217, 1.0f, std::numeric_limits<std::uint64_t>::max(), 16'777'216},
  };
  for (const auto& c : cases) {
    // The fields are attempts, first backoff, multiplier and cap. The first backoff of 0 plays no
    // part here, because the current wait is passed as its own argument.
    RetrySettings s{5, 0, c.multiplier, c.max};
    EXPECT_EQ(next_backoff_ms(c.current, s), c.next) << c.current << " x " << c.multiplier;
  }
}

TEST(Retry, ReturnsTheFirstSuccessWithFreshCopiesForEachAttempt) {
  // Each attempt mutates its context; the next must still see the caller's.
  Scripted inner("x", [](std::size_t n, const json::Value& input, CallContext& ctx) -> Result<json::Value> {
    // The record of this call is already stored, so "dirty" could show up only in the record of a
    // later attempt, and only if attempts shared one context.
    ctx.trace.push_back("dirty");
    // Calls 0 and 1 fail and call 2 answers 4 x 10 = 40, so three of the five allowed attempts are
    // used.
    if (n < 2) return AgentError::tool(fmt::format("attempt {}", n));
    return json::Value(input.get<int>() * 10);
  });
  CallContext ctx;
  ctx.trace = {"caller"};
  auto result = call(with_retry(inner.callable(), RetrySettings{5, 1, 1.0f, 1}), 4, ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 40);
  ASSERT_EQ(inner.calls(), 3u);
  for (const auto& seen : inner.seen()) {
    EXPECT_EQ(seen.input, 4);
    EXPECT_EQ(seen.trace, std::vector<std::string>{"caller"});
  }
}

TEST(Retry, WaitsTheBackoffBetweenAttemptsAndReturnsTheLastError) {
  Scripted inner("x", [](std::size_t n, const json::Value&, CallContext&) -> Result<json::Value> {
    return AgentError::memory(fmt::format("attempt {}", n));
  });
  // Four attempts, a first wait of 20 ms that doubles, and a cap of 30 ms.
  auto result = call(with_retry(inner.callable(), RetrySettings{4, 20, 2.0f, 30}));
  ASSERT_FALSE(result);
  // Calls are numbered from 0, so the error of the fourth and last attempt says 3. The earlier
  // errors are dropped.
  EXPECT_EQ(result.error(), AgentError::memory("attempt 3"));
  const auto seen = inner.seen();
  ASSERT_EQ(seen.size(), 4u);
  // Waits of 20, then min(40, 30) = 30, then 30 again.
  const std::chrono::milliseconds expected[] = {20ms, 30ms, 30ms};
  // Four calls leave three gaps, and no wait follows the last failure.
  for (std::size_t i = 0; i < 3; ++i) {
    // The times are taken as each call starts, so a gap holds the backoff plus whatever the
    // attempt itself took. Hence a lower bound and no exact match.
    EXPECT_GE(seen[i + 1].at - seen[i].at, expected[i]) << "wait " << i;
  }
}

TEST(Retry, EdgeAttemptCounts) {
  {
    Scripted inner("x", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> {
      return AgentError::budget("time");
    });
    // A single attempt never sleeps, even with a backoff that would outlast the test.
    auto result = call(with_retry(inner.callable(), RetrySettings{1, 3'600'000, 2.0f, 3'600'000}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "budget exceeded: time");
    EXPECT_EQ(inner.calls(), 1u);
  }
  {
    // This callable would succeed if asked. With zero attempts allowed it is not called at all,
    // and the retry answers with an internal error of its own, as there is no inner error to pass
    // on.
    Scripted inner("x", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return 1; });
    auto result = call(with_retry(inner.callable(), RetrySettings{0, 50, 2.0f, 5000}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "internal: retry exhausted with no error");
    EXPECT_EQ(inner.calls(), 0u);
  }
}

// ---- timeout --------------------------------------------------------------------------

// Never finishes on its own; records that it was cancelled rather than left running.
struct Hanging {
  // Must stay declared before callable: members are initialised in declaration order, and the
  // lambda below captures this pointer. Sharing it lets the test read the flag after the coroutine
  // is gone.
  std::shared_ptr<std::atomic<bool>> unwound = std::make_shared<std::atomic<bool>>(false);
  CallablePtr callable = make_fn_callable("slow", [flag = unwound](json::Value, CallContext) -> Task<Result<json::Value>> {
    // Lives in the coroutine frame, so its destructor runs when the frame is destroyed, even while
    // the body is suspended in the sleep. It holds its own reference to the flag.
    struct Guard {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Guard() { flag->store(true); }
    } guard{flag};
    co_await runtime::sleep(std::chrono::hours(1));
    co_return json::Value("finished");
  });
};

// The duration in the message picks its own unit: zero is printed as "0ns", while 30 ms stays
// "30ms".
TEST(Timeout, ExpiryCancelsTheInnerCallAndNamesTheDuration) {
  struct Case {
    std::uint64_t ms;
    std::string display;
  };
  const Case cases[] = {
      {0, "internal: timed out after 0ns"},
      {30, "internal: timed out after 30ms"},
  };
  for (const auto& c : cases) {
    Hanging inner;
    auto result = call(with_timeout(inner.callable, c.ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(result.error().display(), c.display);
    // Read right after call() returns, so the inner frame must be gone by the time the error is
    // delivered. Guard is built inside the body, so the 0 ms case also needs the inner call to
    // have started before it is cancelled.
    EXPECT_TRUE(inner.unwound->load()) << "the inner call is cancelled, not left running";
  }
}

TEST(Timeout, AnInnerOutcomeThatIsReadyWinsEvenAgainstAZeroTimeout) {
  auto ok = constant("x", 5);
  auto bad = failing("y", AgentError::policy("no"));
  // Repeated because the outcome and the expired timer are ready together; a choice that depended
  // on timing could pass a single round.
  for (int i = 0; i < 50; ++i) {
    auto result = call(with_timeout(ok, 0));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, 5);
    auto error = call(with_timeout(bad, 0));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), AgentError::policy("no")) << "passed on unchanged";
  }
}

TEST(Timeout, AHugeTimeoutDoesNotOverflowTheDeadline) {
  auto result = call(with_timeout(constant("x", 1), std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
}

// The timeout encloses the whole retry, not each attempt. The first attempt fails at once, the
// retry begins its one-hour wait, and the timeout cuts that wait short after 20 ms, so no second
// attempt is made.
TEST(Timeout, CancelsARetryWaitingOutItsBackoff) {
  Scripted inner("x", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> {
    return AgentError::tool("again");
  });
  auto result = call(with_timeout(with_retry(inner.callable(), RetrySettings{3, 3'600'000, 1.0f, 3'600'000}), 20));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "internal: timed out after 20ms");
  EXPECT_EQ(inner.calls(), 1u);
}

// ---- fallbacks ------------------------------------------------------------------------

TEST(Fallbacks, TriesInOrderAndReportsOnlyTheLastAlternatesError) {
  std::vector<std::string> order;
  std::mutex m;
  // Builds a callable that logs its call and then succeeds with its own name or fails. The name
  // and flag are captured by copy because they are parameters that end when step returns; the log
  // and mutex are captured by reference and must outlive the calls.
  auto step = [&](std::string name, bool ok) {
    return make_fn_callable(name, [&, name, ok](json::Value input, CallContext ctx) -> Task<Result<json::Value>> {
      {
        std::lock_guard lock(m);
        // Entries read name:input:trace length, so "p:3:1" means p was given 3 and a trace of one
        // element. Equal suffixes show that each alternate gets the caller's input and a trace of
        // the same length.
        order.push_back(name + ":" + json::dump(input) + ":" + std::to_string(ctx.trace.size()));
      }
      if (ok) co_return json::Value(name);
      co_return AgentError::tool(name + " failed");
    });
  };
  CallContext ctx;
  ctx.trace = {"t"};

  auto all_fail = with_fallbacks(step("p", false), {step("a1", false), step("a2", false)});
  auto result = call(all_fail, 3, ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::tool("a2 failed"));
  EXPECT_EQ(order, (std::vector<std::string>{"p:3:1", "a1:3:1", "a2:3:1"}));

  // The steps share one log, so it is emptied before each new scenario.
  order.clear();
  // a2 would succeed too, but the chain stops at the first success and a2 leaves no entry.
  result = call(with_fallbacks(step("p", false), {step("a1", true), step("a2", true)}), 3, ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "a1");
  EXPECT_EQ(order, (std::vector<std::string>{"p:3:1", "a1:3:1"}));

  order.clear();
  result = call(with_fallbacks(step("p", true), {step("a1", true)}), 3, ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "p");
  EXPECT_EQ(order.size(), 1u);
}

TEST(Fallbacks, WithoutAlternates) {
  auto ok = call(with_fallbacks(constant("p", 1), {}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);
  // With no alternates to try, the primary's own error is not reported; a general internal error
  // takes its place.
  auto exhausted = call(with_fallbacks(failing("p", AgentError::tool("primary")), {}));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().display(), "internal: fallbacks exhausted");
}

// ---- run configuration ----------------------------------------------------------------

TEST(Config, AppendsRunNameThenTagsToTheTrace) {
  struct Case {
    RunConfig config;
    std::vector<std::string> trace;
  };
  // Entries already in the trace stay in front. An absent run name adds nothing, while an empty
  // one is still a name and adds "run:".
  const Case cases[] = {
      {RunConfig{"r", {"a", "b"}, json::Value::object()}, {"x", "run:r", "tag:a", "tag:b"}},
      {RunConfig{std::nullopt, {}, json::Value::object()}, {"x"}},
      {RunConfig{"", {}, json::Value::object()}, {"x", "run:"}},
      {RunConfig{std::nullopt, {"only"}, json::Value::object()}, {"x", "tag:only"}},
  };
  for (const auto& c : cases) {
    Scripted inner("inner", [](std::size_t, const json::Value& input, CallContext&) -> Result<json::Value> { return input; });
    CallContext ctx;
    ctx.trace = {"x"};
    auto result = call(with_config(inner.callable(), c.config), "in", ctx);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "in");
    ASSERT_EQ(inner.calls(), 1u);
    // Scripted copied the trace on entry, so this is the context as the decorator handed it on.
    EXPECT_EQ(inner.seen()[0].trace, c.trace);
  }
}

}  // namespace
}  // namespace kelvo::callable
