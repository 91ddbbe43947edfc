/*
 * Runs a harness with scripted loop and termination strategies and checks its result, the states
 * its steps saw and the events it published. Each round asks the termination strategy first, then
 * runs one step, which continues with new working memory, finishes with an output or fails. A
 * Recorder has to be attached to the bus before the run so that it sees the events. The last tests
 * wrap the harness as a callable, alone and inside a pipeline.
 */
#include "harness/harness.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "callable/fn_callable.hpp"
#include "callable/pipeline.hpp"
#include "core/time.hpp"
#include "runtime/spawn.hpp"
#include "support.hpp"

namespace kelvo::harness {
namespace {

using namespace testing;

std::vector<std::string> outcomes(const std::vector<events::HarnessIteration>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.outcome);
  return out;
}
std::vector<std::uint64_t> iterations(const std::vector<events::HarnessIteration>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.iteration);
  return out;
}

// Continues with the iteration it sees as working memory, labelled "s".
std::shared_ptr<ScriptedLoop> counting_loop() {
  return std::make_shared<ScriptedLoop>([](const HarnessState& s) -> Result<StepOutcome> {
    // Because the iteration becomes the working memory, the result of a capped run equals the
    // number of steps it took.
    return continue_with(s.iteration, "s");
  });
}

TEST(HarnessRun, CapZeroRunsNoStepAndReportsTheStop) {
  EventBus bus;
  Recorder rec(bus);
  auto loop = counting_loop();
  // The cap is checked before the first step, while the iteration is still 0, so a cap of 0 stops
  // at once. The result is then the initial null working memory, and the stop is the only event.
  auto h = std::make_shared<Harness>(spec("h0", 1234), loop, std::make_shared<IterationCapTermination>(0), bus);

  auto result = run(h);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_null());
  EXPECT_TRUE(loop->seen().empty());
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (events::HarnessIteration{"h0", 0, "terminated:iteration_cap", 1234}));
}

TEST(HarnessRun, CapThreeAllowsExactlyThreeStepsAndEndsWithTheWorkingMemory) {
  EventBus bus;
  Recorder rec(bus);
  auto loop = counting_loop();
  auto h = std::make_shared<Harness>(spec("h3", 500), loop, std::make_shared<IterationCapTermination>(3), bus);

  // Clock readings on both sides of the run bound the history timestamps without assuming how long
  // a step takes.
  std::int64_t before = static_cast<std::int64_t>(time::now_ms());
  auto result = run(h);
  std::int64_t after = static_cast<std::int64_t>(time::now_ms());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, json::Value(3));

  auto seen = loop->seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The step sees the iteration already incremented and the history of the steps before.
    EXPECT_EQ(seen[i].iteration, i + 1);
    EXPECT_EQ(seen[i].history.size(), i);
    EXPECT_EQ(seen[i].remaining_tokens, 500u);
  }
  EXPECT_TRUE(seen[0].working_memory.is_null());
  // A step sees what the step before it left behind: the third one finds 2, and its own 3 becomes
  // the result of the run.
  EXPECT_EQ(seen[2].working_memory, json::Value(2));
  ASSERT_EQ(seen[2].history.size(), 2u);
  EXPECT_EQ(seen[2].history[1].outcome, "s");
  EXPECT_EQ(seen[2].history[1].iteration, 2u);
  EXPECT_GE(seen[2].history[0].timestamp_ms, before);
  EXPECT_LE(seen[2].history[1].timestamp_ms, after);
  EXPECT_LE(seen[2].history[0].timestamp_ms, seen[2].history[1].timestamp_ms);

  auto events = rec.events();
  EXPECT_EQ(outcomes(events), (std::vector<std::string>{"s", "s", "s", "terminated:iteration_cap"}));
  // Stopping is not a step, so its event repeats the last iteration: three steps and the stop give
  // 1, 2, 3, 3.
  EXPECT_EQ(iterations(events), (std::vector<std::uint64_t>{1, 2, 3, 3}));
  for (const auto& e : events) {
    EXPECT_EQ(e.harness_id, "h3");
    EXPECT_EQ(e.budget_remaining_tokens, 500u);
  }
}

TEST(HarnessRun, ADoneStepEndsTheRunWithItsOutputWithoutAskingTerminationAgain) {
  EventBus bus;
  Recorder rec(bus);
  auto loop = std::make_shared<ScriptedLoop>([](const HarnessState& s) -> Result<StepOutcome> {
    if (s.iteration == 2) return done_with(42, "fin");
    return continue_with("wm", "s");
  });
  auto never = std::make_shared<ScriptedTermination>([](const HarnessState&) -> Result<Verdict> { return Verdict::keep_going(); });
  auto h = std::make_shared<Harness>(spec(), loop, never, bus);

  auto result = run(h);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, json::Value(42));
  // One check before each of the two steps. The second step is done, so there is no third check
  // and no "terminated" event after "done:fin".
  EXPECT_EQ(never->checks(), 2);
  EXPECT_EQ(outcomes(rec.events()), (std::vector<std::string>{"s", "done:fin"}));
  EXPECT_EQ(iterations(rec.events()), (std::vector<std::uint64_t>{1, 2}));
}

TEST(HarnessRun, AFailingStepEndsTheRunWithItsErrorAndPublishesNothing) {
  EventBus bus;
  Recorder rec(bus);
  auto loop = std::make_shared<ScriptedLoop>([](const HarnessState&) -> Result<StepOutcome> {
    return AgentError::strategy("step broke");
  });
  // The cap would allow five steps, so it is the error alone that ends this run, in its first
  // step.
  auto h = std::make_shared<Harness>(spec(), loop, std::make_shared<IterationCapTermination>(5), bus);

  auto result = run(h);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "strategy resolution failed: step broke");
  EXPECT_TRUE(rec.events().empty());
}

TEST(HarnessRun, AFailingTerminationCheckEndsTheRunWithItsErrorBeforeAnyFurtherStep) {
  EventBus bus;
  Recorder rec(bus);
  auto loop = counting_loop();
  auto broken = std::make_shared<ScriptedTermination>([](const HarnessState& s) -> Result<Verdict> {
    // The iteration is 0 at the first check and 1 at the second, so exactly one step runs and
    // publishes its event before the check fails.
    if (s.iteration == 1) return AgentError::internal("check broke");
    return Verdict::keep_going();
  });
  auto h = std::make_shared<Harness>(spec(), loop, broken, bus);

  auto result = run(h);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "internal: check broke");
  EXPECT_EQ(loop->seen().size(), 1u);
  EXPECT_EQ(outcomes(rec.events()), (std::vector<std::string>{"s"}));
}

TEST(HarnessRun, ATerminationReasonIsReportedAsItsText) {
  EventBus bus;
  Recorder rec(bus);
  auto stop = std::make_shared<ScriptedTermination>([](const HarnessState& s) -> Result<Verdict> {
    return s.iteration == 1 ? Verdict::stop("budget spent") : Verdict::keep_going();
  });
  auto h = std::make_shared<Harness>(spec(), counting_loop(), stop, bus);

  auto result = run(h);
  ASSERT_TRUE(result.has_value());
  // The stop comes after one step, so the result is the working memory that step left, not the
  // reason text.
  EXPECT_EQ(*result, json::Value(1));
  EXPECT_EQ(outcomes(rec.events()), (std::vector<std::string>{"s", "terminated:budget spent"}));
}

TEST(HarnessRun, EveryRunStartsFromAFreshState) {
  EventBus bus;
  auto loop = counting_loop();
  auto h = std::make_shared<Harness>(spec(), loop, std::make_shared<IterationCapTermination>(2), bus);

  ASSERT_EQ(*run(h), json::Value(2));
  ASSERT_EQ(*run(h), json::Value(2));
  auto seen = loop->seen();
  ASSERT_EQ(seen.size(), 4u);
  // The loop object is shared by both runs and keeps recording, so index 2 is the first step of
  // the second run.
  EXPECT_EQ(seen[2].iteration, 1u);
  EXPECT_TRUE(seen[2].history.empty());
  EXPECT_TRUE(seen[2].working_memory.is_null());
}

TEST(HarnessRun, ConcurrentRunsOfOneHarnessDoNotShareState) {
  EventBus bus;
  Recorder rec(bus);
  auto h = std::make_shared<Harness>(spec(), counting_loop(), std::make_shared<IterationCapTermination>(50), bus);

  auto both = run_on_pool([](HarnessPtr h) -> Task<std::pair<Result<json::Value>, Result<json::Value>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The lambda takes h as a parameter and captures nothing. Parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda object, which is gone
    // at the end of this statement although the coroutine may still be running.
    auto a = runtime::spawn(ex, [](HarnessPtr h) -> Task<Result<json::Value>> { co_return co_await h->run(); }(h));
    auto b = runtime::spawn(ex, [](HarnessPtr h) -> Task<Result<json::Value>> { co_return co_await h->run(); }(h));
    // Both runs are spawned before either is joined, so that they can overlap.
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{std::move(*ra), std::move(*rb)};
  }(h));
  EXPECT_EQ(*both.first, json::Value(50));
  EXPECT_EQ(*both.second, json::Value(50));
  // Each run publishes 50 steps and one stop, so two runs give 2 * 51 = 102. With a shared
  // iteration count the cap would be reached sooner and there would be fewer.
  EXPECT_EQ(rec.events().size(), 102u);
}

TEST(HarnessRun, AbortingARunStopsALoopWhoseStrategiesNeverSuspend) {
  // A latch the step opens once the loop is well under way; then the run is aborted.
  auto started = std::make_shared<std::promise<void>>();
  // Not a ScriptedLoop: copying the ever-growing history on every step would not end well.
  class Spin final : public LoopStrategy {
   public:
    explicit Spin(std::shared_ptr<std::promise<void>> started) : started_(std::move(started)) {}
    Task<Result<StepOutcome>> step(const HarnessState& s) override {
      // A promise may be set only once, and a second set_value throws. The flag keeps that true
      // even if several runs share this loop and each reaches iteration 1000.
      if (s.iteration == 1000 && !opened_.exchange(true)) started_->set_value();
      // There is no co_await in this body, so the step itself offers no point at which an abort
      // could take effect.
      co_return continue_with(nullptr, "spin");
    }

   private:
    std::shared_ptr<std::promise<void>> started_;
    std::atomic<bool> opened_{false};
  };
  auto loop = std::make_shared<Spin>(started);
  auto forever = std::make_shared<ScriptedTermination>([](const HarnessState&) -> Result<Verdict> { return Verdict::keep_going(); });
  auto h = std::make_shared<Harness>(spec(), loop, forever, EventBus{});

  auto handle = runtime::spawn(pool(), [](HarnessPtr h) -> Task<Result<json::Value>> { co_return co_await h->run(); }(h));
  // Waiting for iteration 1000 makes sure the abort meets a run in full swing and not a task that
  // has yet to start.
  ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  handle.abort();
  // join_blocking blocks its thread, so it gets one of its own and the test can put a limit on the
  // wait. The lambda refers to handle, which outlives it: joined is declared later, so it is
  // destroyed first and waits for the thread.
  auto joined = std::async(std::launch::async, [&] { return handle.join_blocking(); });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not stop";
  // An aborted run is joined without a value, so there is not even an inner Result to look at.
  EXPECT_FALSE(joined.get().has_value());
}

// ---------------------------------------------------------------------------------------
// The harness as a callable

TEST(HarnessCallable, EachCallRunsTheHarnessOnceAndIgnoresItsInput) {
  EventBus bus;
  Recorder rec(bus);
  auto h = std::make_shared<Harness>(spec("hc"), counting_loop(), std::make_shared<IterationCapTermination>(2), bus);
  callable::CallablePtr c = harness_callable(h);
  EXPECT_EQ(c->label(), "harness");

  auto first = run_on_pool([](callable::CallablePtr c) -> Task<Result<json::Value>> {
    co_return co_await c->call(json::Value("ignored"), callable::CallContext{});
  }(c));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, json::Value(2));
  // Two steps and the stop make three events; a second run within the same call would have made
  // six.
  EXPECT_EQ(rec.events().size(), 3u);
}

TEST(HarnessCallable, ARunTakesItsPlaceInAPipeline) {
  auto h = std::make_shared<Harness>(spec(), counting_loop(), std::make_shared<IterationCapTermination>(4), EventBus{});
  auto doubled = callable::make_fn_callable("double", [](json::Value v, callable::CallContext) -> Task<Result<json::Value>> {
    // The cap of 4 makes the harness yield 4, which arrives here as v and leaves the pipeline as
    // 8. The null passed to the pipeline goes to the harness stage, which ignores its input.
    co_return json::Value(v.get<std::int64_t>() * 2);
  });
  callable::CallablePtr p = callable::Pipeline::from(harness_callable(h)).then(doubled).build();
  EXPECT_EQ(p->label(), "harness | double");

  auto out = run_on_pool([](callable::CallablePtr p) -> Task<Result<json::Value>> {
    co_return co_await p->call(nullptr, callable::CallContext{});
  }(p));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, json::Value(8));
}

TEST(HarnessCallable, AFailedRunFailsTheCallWithTheRunsError) {
  auto loop = std::make_shared<ScriptedLoop>([](const HarnessState&) -> Result<StepOutcome> {
    return AgentError::tool("no tool");
  });
  // A cap of 1 lets the first step run, so the call fails with the step's own error and not with a
  // stop.
  auto h = std::make_shared<Harness>(spec(), loop, std::make_shared<IterationCapTermination>(1), EventBus{});
  auto out = run_on_pool([](callable::CallablePtr c) -> Task<Result<json::Value>> {
    co_return co_await c->call(nullptr, callable::CallContext{});
  }(harness_callable(h)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "tool invocation failed: no tool");
}

}  // namespace
}  // namespace kelvo::harness
