/*
 * Tests the two built-in strategies of the harness: the iteration cap, with the parser for its
 * textual key, and the loop strategy that lets a callable decide each step. The callable tests
 * wrap a recording callable in the strategy, run one step to completion and then compare both what
 * the callable received and the outcome made from its answer. The last test joins both strategies
 * in a real harness and reads the sequence of outcomes from the event bus.
 */
#include "harness/strategies.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "callable/fn_callable.hpp"
#include "support.hpp"

namespace kelvo::harness {
namespace {

using namespace testing;

TEST(IterationCap, StopsOnceTheIterationReachesTheCap) {
  struct Case {
    std::uint64_t cap, iteration;
    bool stops;
  };
  // The cap is reached at equality: with cap 3, iteration 2 goes on, while 3 and 4 stop. Cap 0
  // stops already at iteration 0.
  for (const Case& c : {Case{0, 0, true}, Case{3, 2, false}, Case{3, 3, true}, Case{3, 4, true},
                        Case{std::numeric_limits<std::uint64_t>::max(), 1'000'000, false}}) {
    HarnessState state;
    state.iteration = c.iteration;
    Verdict v = IterationCapTermination(c.cap).verdict(state);
    EXPECT_EQ(v.stops(), c.stops) << "cap " << c.cap << " iteration " << c.iteration;
    // The reason is dereferenced only for a stopping verdict, as a verdict that goes on need not
    // hold one.
    if (c.stops) EXPECT_EQ(*v.reason, "iteration_cap");
  }
}

TEST(IterationCapKey, BuiltInKeysGiveTheirCap) {
  struct Case {
    const char* key;
    std::uint64_t cap;
  };
  // A bare key means 100. A leading plus is accepted, and the largest 64-bit value must come
  // through whole.
  for (const Case& c : {Case{"iteration_cap", 100}, Case{"iteration_cap:32", 32}, Case{"iteration_cap:+7", 7},
                        Case{"iteration_cap:0", 0}, Case{"iteration_cap:18446744073709551615", 18446744073709551615u}}) {
    // The result has two layers: the outer one fails for a malformed key, and the inner optional
    // is empty when the key is not a built-in one. Hence the two checks and the double
    // dereference.
    auto r = iteration_cap_from_key(c.key);
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.key;
    EXPECT_EQ(**r, c.cap) << c.key;
  }
}

TEST(IterationCapKey, OtherKeysBelongToTheRegistry) {
  // Matching is exact in case and from the first character, so a capital letter or a leading blank
  // makes a key foreign. That is a success with an empty optional, not an error.
  for (const char* key : {"mine", "", "iteration_ca", "Iteration_cap", " iteration_cap"}) {
    auto r = iteration_cap_from_key(key);
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_FALSE(r->has_value()) << key;
  }
}

TEST(IterationCapKey, MalformedBuiltInKeysAreRefusedWithTheirReason) {
  struct Case {
    const char* key;
    const char* message;
  };
  // Whatever begins with "iteration_cap" is claimed as built-in, so iteration_capx is an error
  // here while the shorter iteration_ca above is passed on. The number 18446744073709551616 is one
  // more than 64 bits can hold.
  for (const Case& c : {
           Case{"iteration_cap:", "iteration_cap requires an integer N (got ): cannot parse integer from empty string"},
           Case{"iteration_cap:-1", "iteration_cap requires an integer N (got -1): invalid digit found in string"},
           Case{"iteration_cap:3x", "iteration_cap requires an integer N (got 3x): invalid digit found in string"},
           Case{"iteration_cap:+", "iteration_cap requires an integer N (got +): invalid digit found in string"},
           Case{"iteration_cap: 3", "iteration_cap requires an integer N (got  3): invalid digit found in string"},
           Case{"iteration_cap:18446744073709551616",
                "iteration_cap requires an integer N (got 18446744073709551616): number too large to fit in target type"},
           Case{"iteration_capx",
                "unrecognized termination key iteration_capx; expected \"iteration_cap\" or \"iteration_cap:<N>\""},
           Case{"iteration_cap_3",
                "unrecognized termination key iteration_cap_3; expected \"iteration_cap\" or \"iteration_cap:<N>\""},
       }) {
    auto r = iteration_cap_from_key(c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error(), c.message);
  }
}

// ---------------------------------------------------------------------------------------
// CallableLoopStrategy

struct CallSeen {
  json::Value input;
  callable::CallContext ctx;
};

// A callable that keeps what it was called with and answers `answer`.
callable::CallablePtr recording(std::shared_ptr<std::vector<CallSeen>> seen, Result<json::Value> answer) {
  return callable::make_fn_callable("rec", [seen, answer](json::Value input, callable::CallContext ctx) {
    seen->push_back(CallSeen{input, ctx});
    // The answer is passed as a parameter, not captured, because a coroutine keeps its parameters
    // in its own frame. Captures would live in this temporary lambda, which is gone once the
    // return statement ends, while the task may still have to run.
    return [](Result<json::Value> a) -> Task<Result<json::Value>> { co_return a; }(answer);
  });
}

Result<StepOutcome> step(LoopStrategy& loop, const HarnessState& state) {
  // The references stay valid because run_on_pool returns only after the task has ended.
  return run_on_pool([](LoopStrategy& loop, const HarnessState& state) -> Task<Result<StepOutcome>> {
    co_return co_await loop.step(state);
  }(loop, state));
}

TEST(CallableLoop, CallsWithTheWorkingMemoryAndAContextBuiltFromTheState) {
  auto seen = std::make_shared<std::vector<CallSeen>>();
  CallableLoopStrategy loop(recording(seen, json::Value("next")));
  HarnessState state;
  state.iteration = 1;
  state.remaining_tokens = 777;
  state.working_memory = json::Value::object({{"k", 1}});

  auto out = step(loop, state);
  ASSERT_TRUE(out.has_value());
  // Must be an ASSERT, since front() on an empty vector is undefined.
  ASSERT_EQ(seen->size(), 1u);
  const CallSeen& call = seen->front();
  EXPECT_EQ(call.input, state.working_memory);
  EXPECT_FALSE(call.ctx.agent_id.has_value());
  EXPECT_TRUE(call.ctx.trace.empty());
  EXPECT_TRUE(call.ctx.extensions.empty());
  EXPECT_EQ(call.ctx.tokens, TokenBudget(777));
  // Time and money do not come from values set above: the callable is given a fixed 3,600,000 ms,
  // which is one hour, and 1,000,000,000 micro-dollars, which is 1000 dollars.
  EXPECT_EQ(call.ctx.time.remaining_ms, 3'600'000u);
  EXPECT_EQ(call.ctx.money.remaining_micro_usd, 1'000'000'000u);
  // The first step of a run runs in iteration 1, and that is what the callable is told.
  EXPECT_EQ(call.ctx.iterations.remaining, 1u);
}

TEST(CallableLoop, TheIterationItPassesSaturatesAtThirtyTwoBits) {
  auto seen = std::make_shared<std::vector<CallSeen>>();
  CallableLoopStrategy loop(recording(seen, json::Value(1)));
  HarnessState state;
  // The low 32 bits of 2^40 are all zero, so plain truncation would tell the callable 0 instead of
  // the maximum expected here.
  state.iteration = std::uint64_t{1} << 40;
  ASSERT_TRUE(step(loop, state).has_value());
  EXPECT_EQ(seen->front().ctx.iterations.remaining, std::numeric_limits<std::uint32_t>::max());
}

TEST(CallableLoop, AnObjectWithDoneFinishesAnythingElseContinues) {
  struct Case {
    json::Value answer;
    StepOutcome expected;
  };
  // Only a "done" key at the top level of an object finishes, even when its value is null. An
  // array containing such an object and the plain string "done" both continue. A continuing answer
  // becomes the working memory whole, so {"working_memory": 3} is not unwrapped to 3.
  const Case cases[] = {
      {json::Value::object({{"done", "ok"}}), DoneStep{"ok", "callable_done"}},
      {json::Value::object({{"done", nullptr}, {"x", 1}}), DoneStep{nullptr, "callable_done"}},
      {json::Value::object({{"working_memory", 3}}), ContinueStep{json::Value::object({{"working_memory", 3}}), "callable_step"}},
      {json::Value::array({json::Value::object({{"done", 1}})}),
       ContinueStep{json::Value::array({json::Value::object({{"done", 1}})}), "callable_step"}},
      {json::Value("done"), ContinueStep{"done", "callable_step"}},
  };
  for (const Case& c : cases) {
    auto seen = std::make_shared<std::vector<CallSeen>>();
    CallableLoopStrategy loop(recording(seen, c.answer));
    auto out = step(loop, HarnessState{});
    ASSERT_TRUE(out.has_value()) << json::dump(c.answer);
    EXPECT_EQ(*out, c.expected) << json::dump(c.answer);
  }
}

TEST(CallableLoop, ACallErrorFailsTheStepUnchanged) {
  auto seen = std::make_shared<std::vector<CallSeen>>();
  CallableLoopStrategy loop(recording(seen, AgentError::workflow("nope")));
  auto out = step(loop, HarnessState{});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), AgentError::workflow("nope"));
}

TEST(CallableLoop, DrivesAHarnessToItsDoneEnvelope) {
  // Counts up in the working memory and finishes once it reaches 3.
  auto counter = callable::make_fn_callable("count", [](json::Value v, callable::CallContext) -> Task<Result<json::Value>> {
    // The memory starts as null and counts as 0. The calls see null, 1, 2 and 3 and answer 1, 2, 3
    // and {"done": 30}, which gives three continuing steps and one final one, far below the cap of
    // 100.
    std::int64_t n = v.is_null() ? 0 : v.get<std::int64_t>();
    if (n == 3) co_return json::Value::object({{"done", n * 10}});
    co_return json::Value(n + 1);
  });
  EventBus bus;
  // The recorder subscribes in its constructor, so it has to exist before the harness runs or the
  // events would be missed.
  Recorder rec(bus);
  auto h = std::make_shared<Harness>(spec(), std::make_shared<CallableLoopStrategy>(counter),
                                     std::make_shared<IterationCapTermination>(100), bus);
  auto out = run(h);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, json::Value(30));
  std::vector<std::string> got;
  for (const auto& e : rec.events()) got.push_back(e.outcome);
  EXPECT_EQ(got, (std::vector<std::string>{"callable_step", "callable_step", "callable_step", "done:callable_done"}));
}

}  // namespace
}  // namespace kelvo::harness
