/*
 * Tests how callables are combined: pipelines that pass a value from step to step, fan-outs that
 * run branches side by side and merge them by key, branches that choose one of two, and plain
 * functions wrapped as callables. Scripted callables record their calls, inputs and contexts,
 * which shows what did not run as well as what did. The fan-out tests also depend on scheduling:
 * they use sleeps, shared flags and promises to force an order, with time limits so that most
 * faults end in a failed check instead of a hang.
 */
#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "callable/branch.hpp"
#include "callable/decorators.hpp"
#include "callable/fan_out.hpp"
#include "callable/pipeline.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_locals.hpp"
#include "support.hpp"

namespace kelvo::callable {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::constant;
using testing::failing;
using testing::Scripted;

// A callable computing its output from its input.
CallablePtr mapping(std::string label, std::function<json::Value(const json::Value&)> f) {
  // `f` is captured by value because the callable outlives this function. The captures live in the
  // lambda object, not in the coroutine, so that object must stay alive while a call runs.
  return make_fn_callable(std::move(label), [f](json::Value input, CallContext) -> Task<Result<json::Value>> {
    co_return f(input);
  });
}

// Steps are joined with " | ", but an assign is attached to what precedes it as ".assign(k)". A
// fan-out label lists its keys as they were given, unsorted and with repeats, even though the
// branches run in key order and a repeated key runs once.
TEST(CompositeLabels, FollowTheirTemplates) {
  auto x = constant("x", 1);
  auto y = constant("y", 2);
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {Pipeline::from(x).then(y).passthrough().label(), "x | y | passthrough"},
      {Pipeline::from(x).assign("k", y).label(), "x.assign(k)"},
      {Pipeline::from(x).fan_out_with({{"b", y}, {"a", y}}).label(), "x | fan_out(b,a)"},
      {Pipeline().passthrough().label(), "passthrough"},
      {Pipeline().passthrough().then(x).label(), "passthrough | x"},
      {fan_out({{"b", x}, {"a", y}})->label(), "fan_out(b,a)"},
      {fan_out({{"a", x}, {"a", y}})->label(), "fan_out(a,a)"},
      {fan_out({})->label(), "fan_out()"},
      {branch([](const json::Value&) -> Result<bool> { return true; }, x, y)->label(), "branch(x | y)"},
      {passthrough()->label(), "passthrough"},
      {identity()->label(), "identity"},
      {Pipeline::from(x).build()->label(), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// ---- pipeline -------------------------------------------------------------------------

TEST(Pipeline, FeedsEachOutputToTheNextStep) {
  auto add1 = mapping("add1", [](const json::Value& v) { return json::Value(v.get<int>() + 1); });
  auto twice = mapping("twice", [](const json::Value& v) { return json::Value(v.get<int>() * 2); });
  auto built = Pipeline::from(add1).then(twice).passthrough().build();
  // 3 becomes 4, then 8, and the passthrough leaves 8.
  auto result = call(built, 3);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 8);
  EXPECT_EQ(*call(Pipeline().build(), "same"), "same") << "no steps: the input comes back";
}

// build() takes the steps out of the builder, so a second build on the same object would not
// repeat the pipeline.
TEST(Pipeline, BuildLeavesTheBuilderEmpty) {
  Pipeline p = Pipeline::from(constant("x", 1));
  auto built = p.build();
  EXPECT_TRUE(p.steps().empty());
  EXPECT_EQ(p.label(), "");
  EXPECT_EQ(built->label(), "x");
}

// A value that is not an object is first wrapped as {"input": value}. For 5 with k and m, the
// first assign gives {"input":5,"k":7}; the second finds an object and just adds m, with no second
// wrapping. Assigning to "input" itself overwrites the wrapped 5.
TEST(Pipeline, AssignMergesUnderTheKey) {
  struct Case {
    std::string name;
    json::Value input;
    std::vector<std::pair<std::string, json::Value>> assigns;
    json::Value expected;
  };
  const Case cases[] = {
      {"wraps a non-object once", 5, {{"k", 7}, {"m", 8}}, json::parse(R"({"input":5,"k":7,"m":8})").value()},
      {"key input replaces the wrapped value", 5, {{"input", 9}}, json::parse(R"({"input":9})").value()},
      {"replaces an existing entry", json::parse(R"({"k":1,"x":2})").value(), {{"k", 3}}, json::parse(R"({"k":3,"x":2})").value()},
      {"adds to an object", json::parse(R"({"x":2})").value(), {{"k", 3}}, json::parse(R"({"k":3,"x":2})").value()},
  };
  for (const auto& c : cases) {
    // Starting with a passthrough hands the case's input unchanged to the first assign.
    Pipeline p = Pipeline::from(passthrough());
    for (const auto& [key, out] : c.assigns) p.assign(key, constant("c", out));
    auto result = call(p.build(), c.input);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(Pipeline, AssignCallsItsCallableWithTheCurrentValue) {
  Scripted seen("s", [](std::size_t, const json::Value& input, CallContext&) -> Result<json::Value> { return input; });
  auto result = call(Pipeline::from(passthrough()).assign("copy", seen.callable()).build(), 5);
  ASSERT_TRUE(result);
  // The callable was given the bare 5, so "copy" holds 5; the wrapping under "input" belongs to
  // the merge and is not visible to the callable.
  EXPECT_EQ(*result, json::parse(R"({"copy":5,"input":5})").value());
  EXPECT_EQ(seen.seen().at(0).input, 5);
}

// The missing key is found while running, not in build(): the step before it has already run, and
// the faulty step's own callable is not called.
TEST(Pipeline, AnAssignStepWithoutKeyFailsWhenReached) {
  Scripted before("before", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return 1; });
  Scripted keyless("keyless", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return 2; });
  // The steps are written out by hand because assign() always supplies a key. The last field marks
  // a step as an assign.
  auto built = Pipeline({PipelineStep{std::nullopt, before.callable(), false}, PipelineStep{std::nullopt, keyless.callable(), true}},
                        "p")
                   .build();
  auto result = call(built, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "internal: assign without key");
  EXPECT_EQ(before.calls(), 1u);
  EXPECT_EQ(keyless.calls(), 0u);
}

// The error comes back unchanged, without the step's label or position added, and later steps are
// not called.
TEST(Pipeline, TheFirstFailingStepEndsTheRunWithItsError) {
  Scripted after("after", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return 1; });
  auto built = Pipeline::from(constant("a", 1)).then(failing("b", AgentError::workflow("step b"))).then(after.callable()).build();
  auto result = call(built, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::workflow("step b"));
  EXPECT_EQ(after.calls(), 0u);
}

TEST(Pipeline, EveryStepGetsItsOwnCopyOfTheContext) {
  auto dirty = make_fn_callable("dirty", [](json::Value input, CallContext ctx) -> Task<Result<json::Value>> {
    ctx.trace.push_back("leaked");
    co_return input;
  });
  // `dirty` runs both as a plain step and as an assign. Had either shared its context, "leaked"
  // would show up in the trace seen here.
  Scripted last("last", [](std::size_t, const json::Value& input, CallContext&) -> Result<json::Value> { return input; });
  CallContext ctx;
  ctx.trace = {"root"};
  auto result = call(Pipeline::from(dirty).assign("k", dirty).then(last.callable()).build(), 1, ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(last.seen().at(0).trace, std::vector<std::string>{"root"});
}

// ---- fan-out --------------------------------------------------------------------------

TEST(FanOut, MergesBranchOutputsUnderTheirKeys) {
  // The branches are given as b, a and both receive 10; the dumped object has them in key order.
  auto built = Pipeline::from(passthrough())
                   .fan_out_with({{"b", mapping("b", [](const json::Value& v) { return json::Value(v.get<int>() + 2); })},
                                  {"a", mapping("a", [](const json::Value& v) { return json::Value(v.get<int>() + 1); })}})
                   .build();
  auto result = call(built, 10);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(json::dump(*result), R"({"a":11,"b":12})");
  // Without branches the result is an empty object, not the input passed through.
  auto empty = call(fan_out({}), 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::Value::object());
}

TEST(FanOut, StartsBranchesInKeyOrderAndARepeatedKeyKeepsTheLastCallable) {
  // On a runtime with no worker threads the branches run in the order they were started.
  auto rt = runtime::Runtime::single_threaded("fanout-order");
  std::vector<std::string> started;
  auto recording = [&](std::string name) {
    // `name` is copied because the callable runs after `recording` has returned; `started` is
    // taken by reference and belongs to the test, which outlives the call.
    return make_fn_callable(name, [&, name](json::Value, CallContext) -> Task<Result<json::Value>> {
      started.push_back(name);
      co_return json::Value(name);
    });
  };
  // The repeated key "a" keeps its last callable, so "first a" never starts, and "a" starts before
  // "b" although it was listed later.
  auto f = fan_out({{"b", recording("b")}, {"a", recording("first a")}, {"a", recording("second a")}});
  auto result = testing::run_on(*rt, f->call(nullptr, {}));
  ASSERT_TRUE(result);
  EXPECT_EQ(started, (std::vector<std::string>{"second a", "b"}));
  EXPECT_EQ(json::dump(*result), R"({"a":"second a","b":"b"})");
}

TEST(FanOut, BranchesRunConcurrently) {
  // Each branch waits until both have started: run one after the other they would never end.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto rendezvous = make_fn_callable("r", [arrived](json::Value, CallContext) -> Task<Result<json::Value>> {
    arrived->fetch_add(1);
    // Capped at 500 sleeps of 2ms, about a second. If the branches ran in turn, the first would
    // give up and return false, so the test would fail without hanging.
    for (int i = 0; i < 500 && arrived->load() < 2; ++i) co_await runtime::sleep(2ms);
    co_return json::Value(arrived->load() >= 2);
  });
  auto result = call(fan_out({{"a", rendezvous}, {"b", rendezvous}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(json::dump(*result), R"({"a":true,"b":true})");
}

// b fails at once and a only after 30ms, yet a's error is returned. The outcome depends on the
// keys and not on timing, so the same failures give the same error on each run.
TEST(FanOut, TheErrorIsTheFirstFailingBranchInKeyOrder) {
  auto late_a = make_fn_callable("a", [](json::Value, CallContext) -> Task<Result<json::Value>> {
    co_await runtime::sleep(30ms);
    co_return AgentError::tool("a failed");
  });
  auto result = call(fan_out({{"b", failing("b", AgentError::tool("b failed"))}, {"a", late_a}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::tool("a failed"));
}

// A branch that says when it began, then waits until it is cancelled and says so through
// `cancelled`.
CallablePtr waits_for_cancellation(std::shared_ptr<std::atomic<bool>> began, std::shared_ptr<std::promise<void>> cancelled) {
  return make_fn_callable("waits", [began, cancelled](json::Value, CallContext) -> Task<Result<json::Value>> {
    began->store(true);
    try {
      co_await runtime::sleep(std::chrono::hours(1));
    } catch (...) {
      cancelled->set_value();
      // Passed on so that the task still ends as cancelled; swallowing the exception would let the
      // branch go on and return 1.
      throw;
    }
    co_return json::Value(1);
  });
}

// A branch that fails once `began` is set, so that the failure has a running branch to cancel.
CallablePtr fails_once(std::shared_ptr<std::atomic<bool>> began) {
  return make_fn_callable("a", [began](json::Value, CallContext) -> Task<Result<json::Value>> {
    // Gives up after ten seconds and fails anyway, so a sibling that never starts shows up in the
    // test's check of `began` and not as an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!began->load() && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep(1ms);
    co_return AgentError::tool("a failed");
  });
}

// Both ways of abandoning a running branch: a sibling's failure, and cancellation of the fan-out
// from outside by a 5ms timeout. In either case the branch must be cancelled, not left to finish
// its hour of sleep.
TEST(FanOut, BranchesLeftBehindByAFailureOrACancelledCallAreCancelled) {
  struct Case {
    const char* name;
    bool by_failure;  // else the call itself is cancelled (by a timeout)
  };
  for (const Case& c : {Case{"a failing branch", true}, Case{"a cancelled call", false}}) {
    SCOPED_TRACE(c.name);
    auto began = std::make_shared<std::atomic<bool>>(false);
    auto cancelled = std::make_shared<std::promise<void>>();
    auto seen = cancelled->get_future();
    auto b = waits_for_cancellation(began, cancelled);
    // The failing branch has the earlier key. The error reported is the first in key order, and b
    // would not end by itself for an hour.
    Result<json::Value> result = c.by_failure ? call(fan_out({{"a", fails_once(began)}, {"b", b}}))
                                              : call(with_timeout(fan_out({{"b", b}}), 5));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.by_failure ? "tool invocation failed: a failed" : "internal: timed out after 5ms");
    // The abort came before the result: a branch that has not begun by now never will (the
    // timeout may come first); one that began must be cancelled.
    if (c.by_failure) EXPECT_TRUE(began->load());
    if (began->load()) {
      // The cancelled branch may unwind on another worker after the call has returned, so its
      // signal is waited for, not just polled.
      EXPECT_EQ(seen.wait_for(10s), std::future_status::ready) << "the branch left behind was not cancelled";
    }
  }
}

TEST(FanOut, ABranchTaskThatEndsWithoutAResultIsAnInternalErrorNamingIt) {
  auto throwing = make_fn_callable("t", [](json::Value, CallContext) -> Task<Result<json::Value>> {
    // The co_return after this is never reached, but it makes the lambda a coroutine. The
    // exception is therefore raised inside the branch's task and not while the task is being
    // created.
    throw std::runtime_error("boom");
    co_return json::Value(1);
  });
  auto result = call(fan_out({{"a", constant("a", 1)}, {"t", throwing}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
  // Only the two ends of the message are fixed: the branch key at the front and the exception text
  // at the back.
  EXPECT_TRUE(result.error().message().starts_with("fan_out branch t: task ")) << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with("panicked: boom")) << result.error().message();
}

TEST(FanOut, EveryBranchGetsItsOwnCopiesAndTheCallersTaskLocals) {
  // Static, so the probe can use it without capturing it, and the very same key is used to set and
  // to read the value.
  static const runtime::TaskLocal<std::string> kLoop;
  auto probe = make_fn_callable("p", [](json::Value input, CallContext ctx) -> Task<Result<json::Value>> {
    co_await runtime::sleep(1ms);  // read after a resumption, possibly on another worker
    auto loop = runtime::current_locals().get(kLoop);
    ctx.trace.push_back("mine");
    // Each branch appends one element. Shared input would give [1,1] in one of the outputs, and a
    // shared trace would hold "mine" twice.
    input.push_back(1);
    json::Value out = json::Value::object();
    out["loop"] = loop ? *loop : "none";
    out["trace"] = ctx.trace;
    out["input"] = input;
    co_return out;
  });
  auto f = fan_out({{"a", probe}, {"b", probe}});
  CallContext ctx;
  ctx.trace = {"caller"};
  auto locals = runtime::TaskLocals().with(kLoop, std::make_shared<std::string>("loop-1"));
  // The callable and context are parameters, not captures: parameters are copied into the
  // coroutine and stay valid, while captures would vanish with this temporary lambda before the
  // task finished.
  auto handle = runtime::spawn_with_locals(testing::pool(), locals,
                                           [](CallablePtr f, CallContext ctx) -> Task<Result<json::Value>> {
                                             co_return co_await f->call(json::Value::array(), std::move(ctx));
                                           }(f, ctx));
  auto joined = handle.join_blocking();
  // Two layers to check: whether the spawned task completed, and then whether the fan-out inside
  // it succeeded.
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  const json::Value expected = json::parse(R"({"input":[1],"loop":"loop-1","trace":["caller","mine"]})").value();
  EXPECT_EQ((**joined)["a"], expected);
  EXPECT_EQ((**joined)["b"], expected);
}

// ---- branch ---------------------------------------------------------------------------

TEST(Branch, RunsOnlyTheChosenCallable) {
  for (bool answer : {true, false}) {
    Scripted yes("yes", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return "yes"; });
    Scripted no("no", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return "no"; });
    // Looks at the value as well as the flag, so the true case passes only if the predicate really
    // received the input 1.
    auto b = branch([answer](const json::Value& v) -> Result<bool> { return answer && v == 1; }, yes.callable(), no.callable());
    CallContext ctx;
    ctx.trace = {"t"};
    auto result = call(b, 1, ctx);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, answer ? "yes" : "no");
    EXPECT_EQ(yes.calls(), answer ? 1u : 0u);
    EXPECT_EQ(no.calls(), answer ? 0u : 1u);
    const auto& chosen = answer ? yes : no;
    EXPECT_EQ(chosen.seen().at(0).input, 1);
    EXPECT_EQ(chosen.seen().at(0).trace, std::vector<std::string>{"t"});
  }
}

// A predicate has three outcomes, and an error is not treated as false: it becomes the result of
// the call and neither side runs.
TEST(Branch, AFailingPredicateFailsTheCallInsteadOfChoosingFalse) {
  Scripted yes("yes", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return "yes"; });
  Scripted no("no", [](std::size_t, const json::Value&, CallContext&) -> Result<json::Value> { return "no"; });
  auto b = branch([](const json::Value&) -> Result<bool> { return AgentError::internal("predicate: not a number"); },
                  yes.callable(), no.callable());
  auto result = call(b, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "internal: predicate: not a number");
  EXPECT_EQ(yes.calls() + no.calls(), 0u);
}

TEST(Branch, AnAsyncPredicateIsAwaited) {
  // The explicit type selects the asynchronous form of branch. The sleep makes the predicate
  // suspend, so its answer is there only if the branch waits for it.
  AsyncPredicate later_false = [](json::Value) -> Task<Result<bool>> {
    co_await runtime::sleep(1ms);
    co_return false;
  };
  auto result = call(branch(later_false, constant("yes", "yes"), constant("no", "no")));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "no");
}

// ---- function-backed ------------------------------------------------------------------

TEST(FnCallable, PassesInputAndContextAndKeepsItsLabel) {
  auto f = make_fn_callable("guest:k", [](json::Value input, CallContext ctx) -> Task<Result<json::Value>> {
    // The "-" would appear if the context were lost on the way, so "agent-1" in the output shows
    // it arrived.
    co_return json::Value::array({input, ctx.agent_id.value_or("-")});
  });
  CallContext ctx;
  ctx.agent_id = "agent-1";
  EXPECT_EQ(f->label(), "guest:k");
  EXPECT_EQ(json::dump(*call(f, "in", ctx)), R"(["in","agent-1"])");
  EXPECT_EQ(*call(identity(), json::parse(R"({"x":[1]})").value()), json::parse(R"({"x":[1]})").value());
  // With no input given, the call passes null, and passthrough hands it back.
  EXPECT_EQ(*call(passthrough()), nullptr);
}

}  // namespace
}  // namespace kelvo::callable
