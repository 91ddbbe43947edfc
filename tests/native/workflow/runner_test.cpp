/*
 * Runs whole workflows and compares the value a run returns, the inputs its steps were called
 * with, and the events logged under its run id. The run id follows from the runner's id and the
 * input, so a second run with an equal input finds the earlier events and carries on from them.
 * The concurrency tests force an interleaving with notifications and promises before they look at
 * results. The nesting tests build run frames by hand, and the last test swaps in an event store
 * that fails at a chosen append.
 */
#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/notify.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "support.hpp"

namespace kelvo::workflow {
namespace {

using testing::always;
using testing::failing_once;
using testing::log_of;
using testing::Recorder;
using testing::run;
using testing::tagging;

// No event store is passed, so the runner falls back on its own. Tests that cast events() to
// WorkflowEventLog rely on that and would not work with a runner given another kind of store.
std::shared_ptr<WorkflowRunner> runner_of(Workflow wf, std::string id = "wf") {
  return std::make_shared<WorkflowRunner>(std::move(id), std::move(wf));
}

// Builds the value that tagging steps leave behind when the run starts from an empty object: each
// appends its label to "seen", so the list shows which steps the value went through and in what
// order.
json::Value tags(std::initializer_list<const char*> seen) {
  json::Value out = json::Value::object();
  out["seen"] = json::Value::array();
  for (const char* s : seen) out["seen"].push_back(s);
  return out;
}

TEST(Runner, WorkflowWithoutStepsRecordsOnlyTheFinish) {
  auto runner = runner_of(Workflow("nothing"));
  auto out = run(runner, 5);
  ASSERT_TRUE(out) << out.error().display();
  // With no step there is no output to return, so the result is null and not the input 5.
  EXPECT_TRUE(out->is_null());
  EXPECT_EQ(log_of(*runner, 5), (std::vector<std::string>{"finished true"}));
}

TEST(Runner, ChainFeedsEachOutputToTheNextStepAndLogsEveryStep) {
  Recorder a = tagging("a"), b = tagging("b");
  Workflow wf("a");
  wf.add_step("a", a.step());
  wf.add_step("b", b.step());
  wf.add_edge("a", "b");
  auto runner = runner_of(std::move(wf));
  auto out = run(runner, json::Value::object());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, tags({"a", "b"}));
  // The input of b is exactly the output of a; the run's own input, an empty object, does not
  // reach it.
  EXPECT_EQ(b.inputs(), std::vector<json::Value>{tags({"a"})});
  EXPECT_EQ(log_of(*runner, json::Value::object()),
            (std::vector<std::string>{"started a wf/a", R"(completed a {"seen":["a"]})", "started b wf/b",
                                      R"(completed b {"seen":["a","b"]})", "finished true"}));
}

TEST(Runner, EveryCallGetsAFreshStepContext) {
  Recorder a("a", [](std::size_t, const json::Value& in) -> Result<json::Value> { return in; });
  Workflow wf("a");
  wf.add_step("a", a.step());
  ASSERT_TRUE(run(runner_of(std::move(wf)), 1));
  const auto contexts = a.contexts();
  ASSERT_EQ(contexts.size(), 1u);
  const callable::CallContext& ctx = contexts[0];
  // The limits a step receives when the caller supplies none. They are pinned as numbers because a
  // changed default would alter what a step may spend without any other test here noticing.
  EXPECT_EQ(ctx.tokens.remaining, 8192u);
  EXPECT_EQ(ctx.tokens.reserved, 0u);
  EXPECT_EQ(ctx.time.remaining_ms, 60000u);
  EXPECT_EQ(ctx.money.remaining_micro_usd, 1000000u);
  EXPECT_EQ(ctx.iterations.remaining, 16u);
  EXPECT_TRUE(ctx.trace.empty());
  EXPECT_FALSE(ctx.agent_id.has_value());
  EXPECT_TRUE(ctx.extensions.empty());
}

TEST(Runner, RerunWithTheSameInputReplaysWithoutCalling) {
  Recorder a = tagging("a");
  Workflow wf("a");
  wf.add_step("a", a.step());
  auto runner = runner_of(std::move(wf));
  json::Value in = json::Value::object();
  in["n"] = 1;
  // The tag is added beside the keys of the input, so the expected value is {"n":1,"seen":["a"]}.
  ASSERT_EQ(run(runner, in).value(), [&] { auto v = in; v["seen"] = {"a"}; return v; }());
  auto again = run(runner, in);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["seen"], json::Value({"a"}));
  EXPECT_EQ(a.calls(), 1u);
  // One step leaves three events: started, completed and finished.
  EXPECT_EQ(log_of(*runner, in).size(), 3u);  // nothing appended by the replay
}

// An earlier success must not answer for another input.
TEST(Runner, RerunWithAnotherInputRunsAgain) {
  Recorder a("double", [](std::size_t, const json::Value& in) -> Result<json::Value> {
    return json::Value(in.get<int>() * 2);
  });
  Workflow wf("a");
  wf.add_step("a", a.step());
  auto runner = runner_of(std::move(wf));
  EXPECT_EQ(run(runner, 2).value(), json::Value(4));
  EXPECT_EQ(run(runner, 5).value(), json::Value(10));
  // Input 2 is answered from the log of the first run, still 4 although a run with input 5 came in
  // between; that is why the step has been called twice and not three times.
  EXPECT_EQ(run(runner, 2).value(), json::Value(4));
  EXPECT_EQ(a.calls(), 2u);
  EXPECT_NE(runner->run_id_for(2), runner->run_id_for(5));
}

TEST(Runner, RunIdsDependOnTheValueNotOnHowItWasBuilt) {
  auto runner = runner_of(Workflow("x"), "wf-7");
  json::Value ab = json::Value::object(), ba = json::Value::object();
  ab["a"] = 1;
  ab["b"] = 2;
  ba["b"] = 2;
  ba["a"] = 1;
  EXPECT_EQ(runner->run_id_for(ab), runner->run_id_for(ba));
  // An integer and a floating-point number of equal value count as different inputs, so they do
  // not share a log or replay each other.
  EXPECT_NE(runner->run_id_for(1), runner->run_id_for(1.0));
  EXPECT_EQ(runner->run_id_for(nullptr).rfind("wf-7#", 0), 0u);
  // Five characters for "wf-7#" and 64 after it, even for a null input.
  EXPECT_EQ(runner->run_id_for(nullptr).size(), 5u + 64u);
}

TEST(Runner, FailedRunResumesWithTheRecordedOutputBeforeTheFailure) {
  Recorder a = tagging("a");
  Recorder b = failing_once("b", "flaky");
  Recorder c = tagging("c");
  Workflow wf("a");
  wf.add_step("a", a.step());
  wf.add_step("b", b.step());
  wf.add_step("c", c.step());
  wf.add_edge("a", "b");
  wf.add_edge("b", "c");
  auto runner = runner_of(std::move(wf));
  json::Value in = json::Value::object();

  // The first run stops at b: a has completed and is logged, b's failure and the false finish
  // follow, and c is never started.
  auto first = run(runner, in);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), AgentError::tool("flaky"));  // passed through unchanged
  EXPECT_EQ(log_of(*runner, in),
            (std::vector<std::string>{"started a wf/a", R"(completed a {"seen":["a"]})", "started b wf/b",
                                      "failed b tool invocation failed: flaky", "finished false"}));

  auto second = run(runner, in);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(a.calls(), 1u);
  // b gets a's recorded output, as it did in the first run, not the bare input again.
  ASSERT_EQ(b.inputs().size(), 2u);
  EXPECT_EQ(b.inputs()[1], tags({"a"}));
  // On its second call b adds "fixed" to its input and no tag, so c receives
  // {"seen":["a"],"fixed":true} and only then appends its own label.
  auto fixed = tags({"a"});
  fixed["fixed"] = true;
  EXPECT_EQ(c.inputs(), std::vector<json::Value>{fixed});
  auto expected = fixed;
  expected["seen"].push_back("c");
  EXPECT_EQ(*second, expected);
  // The resumed run writes to the same log, so its true finish comes after the false one of the
  // first run, and the later flag is the one that counts on replay.
  EXPECT_EQ(log_of(*runner, in).back(), "finished true");
}

// A run works by position in the order, not by id: the replay must map each recorded output
// to its step wherever the step stands in the order, and ignore outputs recorded under ids
// that are no steps.
TEST(Runner, ResumeMapsRecordedOutputsToStepsWhereverTheyStandInTheOrder) {
  // Order: z, m, a, b (greatest ready id first), not the order of the ids.
  Recorder z = tagging("z"), m = tagging("m"), a = tagging("a");
  Recorder b = failing_once("b", "flaky");
  Workflow wf("z");
  for (auto [id, r] : {std::pair<const char*, Recorder*>{"z", &z}, {"m", &m}, {"a", &a}, {"b", &b}}) {
    wf.add_step(id, r->step());
  }
  // z releases m and a; m goes first as the greater id, and b waits for both. The value travels
  // along the order and not along the edges, so a receives m's output although no edge joins them,
  // and b should see z, m, a.
  wf.add_edge("z", "a");
  wf.add_edge("z", "m");
  wf.add_edge("a", "b");
  wf.add_edge("m", "b");
  auto runner = runner_of(std::move(wf));
  json::Value in = json::Value::object();
  ASSERT_FALSE(run(runner, in));
  // An output recorded under an id that is no step is never taken for one.
  auto& log = static_cast<WorkflowEventLog&>(*runner->events());
  // This is now the latest output in the log. A replay that simply took the last recorded output
  // would hand b the tag "ghost" instead of what a produced.
  log.push(runner->run_id_for(in), step_completed("ghost", tags({"ghost"})));

  auto second = run(runner, in);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(z.calls() + m.calls() + a.calls(), 3u);  // none of them again
  ASSERT_EQ(b.inputs().size(), 2u);
  EXPECT_EQ(b.inputs()[1], tags({"z", "m", "a"}));  // a's recorded output: a ran last before b
  auto expected = tags({"z", "m", "a"});
  expected["fixed"] = true;
  EXPECT_EQ(*second, expected);
  // A third run finds the success and answers b's output without calling anything.
  EXPECT_EQ(*run(runner, in), expected);
  EXPECT_EQ(b.calls(), 2u);
}

TEST(Runner, IndependentStepsRunGreatestIdFirst) {
  Recorder s1 = tagging("s1"), s2 = tagging("s2");
  Workflow wf("s1");
  wf.add_step("s1", s1.step());
  wf.add_step("s2", s2.step());
  // Without edges the steps still run one after the other and share one value: s2 goes first as
  // the greater id, and s1 receives its output, giving ["s2","s1"].
  auto out = run(runner_of(std::move(wf)), json::Value::object());
  EXPECT_EQ(out.value(), tags({"s2", "s1"}));
}

TEST(Runner, CycleFailsWithoutRecording) {
  Recorder a = tagging("a");
  Workflow wf("a");
  wf.add_step("a", a.step());
  wf.add_step("b", Loop{});
  wf.add_edge("a", "b");
  wf.add_edge("b", "a");
  auto runner = runner_of(std::move(wf));
  auto out = run(runner, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "workflow error: dag has a cycle");
  // The order is worked out before anything is recorded, so a cycle leaves no events at all, not
  // even the false finish that a failing step leaves.
  EXPECT_TRUE(log_of(*runner, 1).empty());
  EXPECT_EQ(a.calls(), 0u);
}

TEST(Runner, PassThroughKindsHandTheValueOn) {
  Recorder end = tagging("end");
  Workflow wf("l");
  wf.add_step("l", Loop{});
  wf.add_step("m", Map{});
  wf.add_step("h", Human{});
  wf.add_step("end", end.step());
  // The order is m, l, h and then end. If one of the three altered the value or replaced it, end
  // would not see the bare empty object and the result would hold more than its single tag.
  for (const char* s : {"l", "m", "h"}) wf.add_edge(s, "end");
  EXPECT_EQ(run(runner_of(std::move(wf)), json::Value::object()).value(), tags({"end"}));
}

// ---- branches --------------------------------------------------------------------------

struct BranchFixture {
  Recorder start = tagging("start"), yes = tagging("yes"), no = tagging("no"), after_no = tagging("after_no"),
           join = tagging("join");
  std::shared_ptr<WorkflowRunner> runner;

  // The graph is start, then route, then either yes or the pair no and after_no, with both sides
  // meeting in zjoin. The step id is zjoin but its recorder is labelled "join", so the log shows
  // the first name and the values show the second.
  explicit BranchFixture(bool answer) {
    Workflow wf("start");
    wf.add_step("start", start.step());
    wf.add_step("route", Branch{always(answer), "yes", "no"});
    wf.add_step("yes", yes.step());
    wf.add_step("no", no.step());
    wf.add_step("after_no", after_no.step());
    wf.add_step("zjoin", join.step());
    wf.add_edge("start", "route");
    wf.add_edge("route", "yes");
    wf.add_edge("route", "no");
    wf.add_edge("no", "after_no");
    wf.add_edge("yes", "zjoin");
    wf.add_edge("after_no", "zjoin");
    runner = std::make_shared<WorkflowRunner>("wf", std::move(wf));
  }
};

TEST(Branch, RunsOnlyTheChosenSideAndWhatJoinsIt) {
  BranchFixture f(true);
  auto out = run(f.runner, json::Value::object());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(f.no.calls(), 0u);
  EXPECT_EQ(f.after_no.calls(), 0u);
  // The chosen step receives the branch's output, and the join the chosen step's.
  EXPECT_EQ(f.yes.inputs(), std::vector<json::Value>{json::Value({{"branch", "yes"}})});
  // The branch replaces the value with its own output, so the tag of start is lost and "seen"
  // begins again with the chosen step.
  EXPECT_EQ(*out, json::Value({{"branch", "yes"}, {"seen", {"yes", "join"}}}));
  auto log = log_of(*f.runner, json::Value::object());
  EXPECT_EQ(std::count(log.begin(), log.end(), R"(completed route {"branch":"yes"})"), 1);
  // The blanks around the name matter: they match events of the step no but not of after_no, whose
  // calls are counted above.
  for (const auto& line : log) EXPECT_EQ(line.find(" no "), std::string::npos) << line;
}

TEST(Branch, FalseSkipsTheTrueSide) {
  BranchFixture f(false);
  auto out = run(f.runner, json::Value::object());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(f.yes.calls(), 0u);
  EXPECT_EQ(f.no.inputs(), std::vector<json::Value>{json::Value({{"branch", "no"}})});
  // zjoin has an incoming edge from yes, which was skipped, and runs all the same: one side that
  // ran is enough. Skipping it as well would leave the last tag out.
  EXPECT_EQ(*out, json::Value({{"branch", "no"}, {"seen", {"no", "after_no", "join"}}}));
}

TEST(Branch, ResumedRunKeepsTheRecordedChoice) {
  Recorder start = tagging("start"), yes = failing_once("yes", "once"), no = tagging("no");
  std::atomic<int> evaluations{0};
  struct Counting final : Predicate {
    // Points at the test's local counter, which is declared before the runner and so outlives it.
    // It has no initial value and must be set before the first evaluation.
    std::atomic<int>* n;
    bool evaluate(const json::Value&) const override { return ++*n == 1; }  // true only the first time
  };
  auto pred = std::make_shared<Counting>();
  pred->n = &evaluations;
  Workflow wf("start");
  wf.add_step("start", start.step());
  wf.add_step("route", Branch{pred, "yes", "no"});
  wf.add_step("yes", yes.step());
  wf.add_step("no", no.step());
  wf.add_edge("start", "route");
  wf.add_edge("route", "yes");
  wf.add_edge("route", "no");
  auto runner = runner_of(std::move(wf));
  // The first run evaluates the predicate to true, records the choice of yes and then fails in
  // that step. Evaluated again, the predicate would answer false and the second run would go to
  // no, so the choice has to come from the log.
  ASSERT_FALSE(run(runner, json::Value::object()));
  auto out = run(runner, json::Value::object());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(evaluations.load(), 1);
  EXPECT_EQ(no.calls(), 0u);
  EXPECT_EQ(yes.inputs().back(), json::Value({{"branch", "yes"}}));
}

TEST(Branch, SameTargetOnBothSidesRunsIt) {
  Recorder t = tagging("t");
  Workflow wf("b");
  // t is both the chosen and the rejected target. Marking the rejected side as skipped without
  // comparing the two ids would leave t out.
  wf.add_step("b", Branch{always(false), "t", "t"});
  wf.add_step("t", t.step());
  wf.add_edge("b", "t");
  ASSERT_TRUE(run(runner_of(std::move(wf)), 1));
  EXPECT_EQ(t.calls(), 1u);
}

// ---- parallel --------------------------------------------------------------------------

Workflow parallel_of(std::vector<std::pair<std::string, Step>> children, bool first_success) {
  // The parallel step names its children by id, so each must be a step of the workflow as well. It
  // is therefore called twice in a successful run: once inside p, and once in its own turn after
  // p.
  Workflow wf("p");
  std::vector<std::string> ids;
  for (auto& [id, step] : children) {
    ids.push_back(id);
    wf.add_step(id, std::move(step));
  }
  // The children are steps of their own too; run the parallel step first.
  wf.add_step("p", Parallel{ids, first_success});
  for (const auto& id : ids) wf.add_edge("p", id);
  return wf;
}

Result<json::Value> parallel_output(const std::shared_ptr<WorkflowRunner>& runner, json::Value in) {
  auto out = run(runner, in);
  // The run's result belongs to the last step, which is usually a child, so p's own output has to
  // be looked up in the log. That works only if the whole run succeeds: a child that fails in its
  // own turn hides p's output behind the run's error.
  if (!out) return out;
  auto& log = dynamic_cast<WorkflowEventLog&>(*runner->events());
  for (const auto& e : log.snapshot(runner->run_id_for(in))) {
    if (const auto* c = std::get_if<StepCompleted>(&e); c && c->step == "p") return *c->output;
  }
  return AgentError::internal("no output of p");
}

TEST(Parallel, CollectsOutputsInListedOrderWhateverFinishesFirst) {
  // c1 answers only once c3 has answered.
  auto c3_done = std::make_shared<runtime::Notify>();
  // The wait makes c1 finish after c3 although it is listed first. If the children ran one after
  // the other in listed order, c1 would wait for ever.
  auto c1 = callable::make_fn_callable("c1", [c3_done](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    auto waited = co_await c3_done->notified();
    if (!waited) co_return AgentError::internal("cancelled");
    co_return json::Value("one");
  });
  Recorder c2("c2", [](std::size_t, const json::Value&) -> Result<json::Value> { return json::Value("two"); });
  auto c3 = callable::make_fn_callable("c3", [c3_done](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    c3_done->notify_one();
    co_return json::Value("three");
  });
  // Only p runs c1: as a step of its own it would wait for a second notification.
  Workflow wf("p");
  wf.add_step("p", Parallel{{"c1", "c2", "c3"}, false});
  wf.add_step("c1", Invoke{c1});
  wf.add_step("c2", c2.step());
  wf.add_step("c3", Invoke{c3});
  wf.add_edge("p", "c2");
  wf.add_edge("p", "c3");
  // After p the order is c3, c2, c1. The second notification of c3 is therefore given before c1
  // waits for it in its own turn, and it is kept until then.
  wf.add_edge("c3", "c1");  // c1 comes after c3, which notifies again
  auto runner = runner_of(std::move(wf));
  auto out = parallel_output(runner, 0);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, json::Value({"one", "two", "three"}));
}

// Fails inside the parallel step (its first call), succeeds when it runs as a step itself.
Recorder fails_first(std::string label) {
  // The argument n counts the calls from 0. The second call must succeed, or the run would end in
  // an error and p's output could not be read.
  return Recorder(label, [](std::size_t n, const json::Value& in) -> Result<json::Value> {
    if (n == 0) return AgentError::tool("no");
    return in;
  });
}

TEST(Parallel, FirstSuccessSkipsFailuresAndIsNullWhenAllFail) {
  Recorder bad = fails_first("bad");
  Recorder good("good", [](std::size_t, const json::Value&) -> Result<json::Value> { return json::Value("ok"); });
  Recorder also("also", [](std::size_t, const json::Value&) -> Result<json::Value> { return json::Value("late"); });
  // The failure of a_bad is passed over and b_good is the first success in listed order, so the
  // output is "ok" and not "late".
  auto some = runner_of(parallel_of({{"a_bad", bad.step()}, {"b_good", good.step()}, {"c_also", also.step()}}, true));
  EXPECT_EQ(parallel_output(some, 0).value(), json::Value("ok"));

  Recorder bad1 = fails_first("bad1"), bad2 = fails_first("bad2");
  // When all children fail in this mode, p still completes, with null as its output, and the run
  // goes on to the children's own turns.
  auto none = runner_of(parallel_of({{"a_bad", bad1.step()}, {"b_bad", bad2.step()}}, true));
  EXPECT_TRUE(parallel_output(none, 0).value().is_null());
}

TEST(Parallel, EmptyChildrenGiveAnEmptyArrayOrNull) {
  Workflow all("p");
  // p is the only step here, so the run's result is p's output. The same empty list gives [] when
  // outputs are collected and null when the first success is wanted.
  all.add_step("p", Parallel{{}, false});
  EXPECT_EQ(run(runner_of(std::move(all)), 1).value(), json::Value::array());
  Workflow first("p");
  first.add_step("p", Parallel{{}, true});
  EXPECT_TRUE(run(runner_of(std::move(first)), 1).value().is_null());
}

TEST(Parallel, RefusesBadChildrenAndPassesChildErrorsOn) {
  Recorder ok = tagging("ok");
  Recorder bad("bad", [](std::size_t, const json::Value&) -> Result<json::Value> { return AgentError::tool("child"); });
  struct Case {
    const char* name;
    Workflow wf;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Workflow wf("p");
    // No edge is needed to put p first, since it is a greater id than ok. The unknown child
    // therefore ends the run before ok gets its own turn.
    wf.add_step("p", Parallel{{"ok", "ghost"}, false});
    wf.add_step("ok", ok.step());
    cases.push_back({"unknown child", std::move(wf), "workflow error: parallel: unknown ghost"});
  }
  {
    Workflow wf("p");
    wf.add_step("p", Parallel{{"b"}, false});
    wf.add_step("b", Branch{always(true), "x", "y"});
    cases.push_back({"branch child", std::move(wf), "workflow error: parallel currently supports only Invoke children"});
  }
  {
    Workflow wf("p");
    wf.add_step("p", Parallel{{"bad"}, false});
    wf.add_step("bad", bad.step());
    wf.add_edge("p", "bad");
    cases.push_back({"failing child", std::move(wf), "tool invocation failed: child"});
  }
  // The loop variable is not const because the workflow is moved out of the case; the name and the
  // error text stay usable for the messages below.
  for (auto& c : cases) {
    auto runner = runner_of(std::move(c.wf));
    auto out = run(runner, 1);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name;
    auto log = log_of(*runner, 1);
    ASSERT_GE(log.size(), 2u) << c.name;
    // The failure of p must come directly before the finish, with the same text as the run's
    // error. The size check above keeps this index from wrapping round on a short log.
    EXPECT_EQ(log[log.size() - 2], "failed p " + c.error) << c.name;
    EXPECT_EQ(log.back(), "finished false") << c.name;
  }
}

TEST(Parallel, ChildThatThrowsFailsTheStepNamingTheTask) {
  auto thrower = callable::make_fn_callable("thrower", [](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    // The co_return after the throw makes the lambda a coroutine, so the exception is raised while
    // the task runs and not when the task is created.
    throw std::runtime_error("kaboom");
    co_return json::Value();
  });
  Workflow direct("p");
  // The first success is wanted here, and still the exception is not passed over like an ordinary
  // child failure: it fails p itself.
  direct.add_step("p", Parallel{{"t"}, true});
  direct.add_step("t", Invoke{thrower});
  direct.add_edge("p", "t");
  auto runner = runner_of(std::move(direct));
  auto out = run(runner, 1);
  ASSERT_FALSE(out);
  auto log = log_of(*runner, 1);
  ASSERT_GE(log.size(), 3u);
  // What stands between "task " and "panicked" is left open, so the start of the line and the
  // later part are checked separately.
  EXPECT_EQ(log[1].rfind("failed p workflow error: task ", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("panicked: kaboom"), std::string::npos) << log[1];
}

// ---- concurrency and dropped runs ------------------------------------------------------

// A step that waits until released, counting its calls.
struct GateStep {
  // The three members are shared so that the callable, which copies the pointers, and the test
  // work on the same objects however long the run keeps the callable.
  std::shared_ptr<runtime::Notify> release = std::make_shared<runtime::Notify>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
  callable::CallablePtr callable() const {
    return callable::make_fn_callable("gate", [r = release, n = calls, e = entered](
                                                  json::Value in, callable::CallContext) -> Task<Result<json::Value>> {
      // A promise can be fulfilled only once and throws on a second attempt, so only the call that
      // finds the counter at 0 does it. Later calls still count and still wait.
      if (n->fetch_add(1) == 0) e->set_value();
      auto woke = co_await r->notified();
      if (!woke) co_return AgentError::internal("cancelled");
      co_return in;
    });
  }
};

TEST(Concurrency, RunsOfDifferentInputsProceedTogetherAndLogApart) {
  // Input 1 waits inside g until released; any other input passes straight through.
  auto release = std::make_shared<runtime::Notify>();
  auto entered = std::make_shared<std::promise<void>>();
  auto g = callable::make_fn_callable("g", [release, entered](json::Value in, callable::CallContext)
                                               -> Task<Result<json::Value>> {
    // Only the run with n equal to 1 fulfils the promise and waits, and the test starts one such
    // run, so the promise is set once.
    if (in["n"] == 1) {
      entered->set_value();
      auto woke = co_await release->notified();
      if (!woke) co_return AgentError::internal("cancelled");
    }
    co_return in;
  });
  Recorder after = tagging("after");
  Workflow wf("g");
  wf.add_step("g", Invoke{g});
  wf.add_step("h", after.step());
  wf.add_edge("g", "h");
  auto runner = runner_of(std::move(wf));
  json::Value one = {{"n", 1}}, two = {{"n", 2}};

  auto first = runtime::spawn(testing::pool(), testing::run_task(runner, one));
  // The second run may start only when the first is known to be inside g; otherwise it could
  // finish before the first had begun and prove nothing.
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Completes while the first run still waits; bounded so that a run that waits for the
  // other fails instead of hanging.
  auto second = testing::run_on(testing::pool(), runtime::timeout(std::chrono::seconds(30), testing::run_task(runner, two)));
  ASSERT_TRUE(second) << "the second run waited for the first";
  ASSERT_TRUE(*second) << second->error().display();
  release->notify_one();
  auto joined = first.join_blocking();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined);
  // Each log holds five events: two for g, two for h and the finish. Events of one run landing in
  // the other's log would change the count or the logged input.
  for (const auto& in : {one, two}) {
    auto log = log_of(*runner, in);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "completed g " + json::dump(in));
  }
}

TEST(Concurrency, RunsOfEqualInputTakeTurnsAndTheLaterReplays) {
  // Single-threaded: every task runs until it waits, in the order it was started, so the
  // second run reaches its first wait before the first run is released.
  auto rt = runtime::Runtime::single_threaded("wf-turns");
  GateStep gate;
  Workflow wf("g");
  wf.add_step("g", Invoke{gate.callable()});
  auto runner = runner_of(std::move(wf));
  auto both = [](std::shared_ptr<WorkflowRunner> runner, std::shared_ptr<runtime::Notify> release)
      -> Task<std::pair<Result<json::Value>, Result<json::Value>>> {
    // The tasks are spawned on the executor of this coroutine, which keeps all of them on the one
    // thread. The first run waits in the gate, the second for its turn, and then the releaser
    // opens the gate.
    const auto ex = co_await boost::asio::this_coro::executor;
    auto first = runtime::spawn(ex, testing::run_task(runner, 7));
    auto second = runtime::spawn(ex, testing::run_task(runner, 7));
    // The notifier is a parameter and not a capture: parameters are copied into the coroutine,
    // while captures would vanish with the temporary lambda before the task runs.
    auto releaser = runtime::spawn(ex, [](std::shared_ptr<runtime::Notify> r) -> Task<void> {
      r->notify_one();
      co_return;
    }(release));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::make_pair(a ? *a : Result<json::Value>(AgentError::internal("first")),
                             b ? *b : Result<json::Value>(AgentError::internal("second")));
  };
  auto [a, b] = testing::run_on(*rt, both(runner, gate.release));
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*a, json::Value(7));
  EXPECT_EQ(*b, json::Value(7));
  // One call for two runs: the second waited for the first and then answered from its log, which
  // also explains the single set of events below.
  EXPECT_EQ(gate.calls->load(), 1);
  EXPECT_EQ(log_of(*runner, 7), (std::vector<std::string>{"started g wf/g", "completed g 7", "finished true"}));
}

TEST(Concurrency, DroppedRunIsResumedByTheNextRunOfItsInput) {
  Recorder a = tagging("a");
  GateStep gate;
  Recorder c = tagging("c");
  Workflow wf("a");
  wf.add_step("a", a.step());
  wf.add_step("b", Invoke{gate.callable()});
  wf.add_step("c", c.step());
  wf.add_edge("a", "b");
  wf.add_edge("b", "c");
  auto runner = runner_of(std::move(wf));
  json::Value in = json::Value::object();

  auto dropped = runtime::spawn(testing::pool(), testing::run_task(runner, in));
  ASSERT_EQ(gate.entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The run is aborted while b waits in the gate. Joining it first makes sure that the task has
  // ended before the log is read.
  dropped.abort();
  auto ended = dropped.join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  // A dropped run leaves neither a failure nor a finish. The log simply stops after the start of
  // b, and this is the state the next run has to resume from.
  EXPECT_EQ(log_of(*runner, in),
            (std::vector<std::string>{"started a wf/a", R"(completed a {"seen":["a"]})", "started b wf/b"}));

  // Given before the run starts, the notification is kept, so the second call of the gate passes
  // without anyone having to release it later.
  gate.release->notify_one();
  auto out = run(runner, in);
  ASSERT_TRUE(out) << out.error().display();
  // The gate returns its input unchanged, so b leaves no tag. It is called again because it has a
  // start but no output on record, while a is answered from the log.
  EXPECT_EQ(*out, tags({"a", "c"}));
  EXPECT_EQ(a.calls(), 1u);
  EXPECT_EQ(gate.calls->load(), 2);
}

// ---- runs started inside a step ------------------------------------------------------

TEST(Nesting, ARunIsHostedByTheInnermostRunOfItsRunnerAndInput) {
  auto a = runner_of(Workflow("x")), twin = runner_of(Workflow("x"));  // same id: same run ids
  const json::Value in = 1, other = 2;
  // The frames form a chain from the inside out: inner, through_twin, outer. A host must have the
  // same runner object and an equal input; an equal run id is not enough, which is why the twin
  // shares the workflow id.
  auto outer = std::make_shared<const RunFrame>(a, in, nullptr);
  auto through_twin = std::make_shared<const RunFrame>(twin, in, outer);
  auto inner = std::make_shared<const RunFrame>(a, in, through_twin);
  struct Case {
    const char* name;
    RunFrame frame;
    const RunFrame* host;
  };
  const Case cases[] = {
      {"outside every run", {a, in, nullptr}, nullptr},
      {"inside a run of its input", {a, in, outer}, outer.get()},
      {"inside a run of another input", {a, other, outer}, nullptr},
      {"inside a run of another runner with the same run id", {twin, in, outer}, nullptr},
      {"through a run of another runner", {a, in, through_twin}, outer.get()},
      {"two levels down: the nearest", {a, in, inner}, inner.get()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.host(), c.host) << c.name;
}

// A step that runs its own runner with its input, `depth` levels down, each nested run
// started inside the run that reached the step; the innermost answers its level.
struct NestingStep {
  // Weak because the runner owns the step, and the step's closure owns this struct; a strong
  // pointer here would close a circle of ownership.
  std::weak_ptr<WorkflowRunner> runner;
  int depth = 0;
  std::vector<std::shared_ptr<const RunFrame>> frames;  // frames[k]: the run at level k
  std::atomic<int> calls{0};
};

TEST(Nesting, RunsInsideAStepWithItsInputGoAheadOfTheRunAroundThem) {
  for (int depth : {1, 2, 3}) {
    auto st = std::make_shared<NestingStep>();
    st->depth = depth;
    auto step = callable::make_fn_callable("nest", [st](json::Value in, callable::CallContext) -> Task<Result<json::Value>> {
      // The number of earlier calls is the level. With depth 2, call 0 starts level 1, call 1
      // starts level 2, and call 2 answers 2, which each level above then returns as its own
      // output.
      const int level = st->calls.fetch_add(1);
      if (level == st->depth) co_return json::Value(level);
      auto runner = st->runner.lock();
      // The new frame is complete before the vector grows, so back() here is still the frame of
      // the surrounding run. No lock is needed, since each step awaits its nested run and two
      // levels never push at the same time.
      st->frames.push_back(std::make_shared<const RunFrame>(runner, in, st->frames.back()));
      Task<Result<json::Value>> nested = run_workflow_dag(runner, in, st->frames.back());
      co_return co_await std::move(nested);
    });
    Workflow wf("nest");
    wf.add_step("nest", Invoke{step});
    auto runner = runner_of(std::move(wf));
    st->runner = runner;
    st->frames.push_back(std::make_shared<const RunFrame>(runner, json::Value(7), nullptr));
    Task<Result<json::Value>> outer = run_workflow_dag(runner, 7, st->frames.front());
    // If a nested run waited for the turn that the run around it holds, neither could end; the
    // time limit turns that into a failed assertion.
    auto out = testing::run_on(testing::pool(), runtime::timeout(std::chrono::seconds(30), std::move(outer)));
    ASSERT_TRUE(out) << "depth " << depth << ": the nested run waited for the run around it";
    ASSERT_TRUE(*out) << out->error().display();
    EXPECT_EQ(**out, json::Value(depth));
    // All levels share one run id and so one log. Each level starts before the innermost ends, so
    // the starts come first and the completions follow from the inside out: for depth 2, three
    // starts and then three pairs of completed and finished.
    std::vector<std::string> expected(depth + 1, "started nest wf/nest");
    for (int k = 0; k <= depth; ++k) {
      expected.push_back("completed nest " + std::to_string(depth));
      expected.push_back("finished true");
    }
    EXPECT_EQ(log_of(*runner, 7), expected) << "depth " << depth;
  }
}

TEST(Nesting, ARunWhoseHostIsNotGoingWaitsForTheRunnersTurn) {
  // A frame kept past its run (a callback a step scheduled, say) hosts nothing: a run made
  // inside it waits for the run of its input that holds the turn, then replays it.
  GateStep gate;
  Workflow wf("g");
  wf.add_step("g", Invoke{gate.callable()});
  auto runner = runner_of(std::move(wf));
  // This frame matches the runner and the input, but no run is started with it, so a run made
  // inside it finds a match in the chain that is not going.
  auto ended = std::make_shared<const RunFrame>(runner, json::Value(7), nullptr);
  // Bounded: a late run that went ahead would wait in the step for a release that never comes.
  auto holder = runtime::spawn(testing::pool(), runtime::timeout(std::chrono::seconds(10), testing::run_task(runner, 7)));
  ASSERT_EQ(gate.entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto inside_ended = std::make_shared<const RunFrame>(runner, 7, ended);
  auto late = runtime::spawn(testing::pool(),
                             runtime::timeout(std::chrono::seconds(10), run_workflow_dag(runner, 7, inside_ended)));
  // Gives the late run time to reach its wait while the gate is shut. If it were slower still, it
  // would find the finished run and replay it, so the pause sharpens the test but cannot make it
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.release->notify_one();
  auto first = holder.join_blocking();
  auto second = late.join_blocking();
  // There are three layers to unwrap: the join of the task, the time limit, and the result of the
  // run.
  ASSERT_TRUE(first && *first && **first) << "the run holding the turn did not end";
  ASSERT_TRUE(second && *second) << "the late run went ahead of the run holding the turn";
  ASSERT_TRUE(**second) << (*second)->error().display();
  EXPECT_EQ(***second, json::Value(7));
  EXPECT_EQ(gate.calls->load(), 1);
  EXPECT_EQ(log_of(*runner, 7), (std::vector<std::string>{"started g wf/g", "completed g 7", "finished true"}));
}

// ---- the event store failing -----------------------------------------------------------

// Fails the n-th append (0-based), or every read.
class FailingStore final : public WorkflowEventStore {
 public:
  // Appends are counted from 0, so -1 makes none of them fail.
  FailingStore(int fail_append_at, bool fail_reads) : fail_at_(fail_append_at), fail_reads_(fail_reads) {}
  Task<Result<void>> append(std::string run_id, WorkflowEvent event) override {
    // The counter moves on with the failing attempt too, so exactly one append fails, and its
    // event is not stored.
    if (appends_++ == fail_at_) co_return AgentError::memory("append " + std::to_string(fail_at_));
    log_.push(std::move(run_id), std::move(event));
    co_return Result<void>();
  }
  Task<Result<std::vector<WorkflowEvent>>> events(std::string run_id) override {
    if (fail_reads_) co_return AgentError::memory("read");
    co_return log_.snapshot(run_id);
  }
  // Reads the inner log directly, so the count is available even when events() is set to fail.
  std::size_t stored(const std::string& run_id) const { return log_.snapshot(run_id).size(); }

 private:
  int fail_at_;
  bool fail_reads_;
  std::atomic<int> appends_{0};
  WorkflowEventLog log_;
};

TEST(EventStoreFailures, StopTheRunWithTheStoreError) {
  struct Case {
    const char* name;
    int fail_append_at;
    bool fail_reads;
    bool step_fails;
    std::string error;
    std::size_t stored;
    std::size_t calls;
  };
  // A run of one step appends three times: the start is 0, the completion or failure is 1 and the
  // finish is 2. The stored count therefore equals the index of the failing append. The step is
  // called only after its start is stored, so a failed read or a failed append 0 leaves it
  // uncalled.
  const Case cases[] = {
      {"read", -1, true, false, "memory operation failed: read", 0, 0},
      {"StepStarted", 0, false, false, "memory operation failed: append 0", 0, 0},
      {"StepCompleted", 1, false, false, "memory operation failed: append 1", 1, 1},
      {"RunFinished(true)", 2, false, false, "memory operation failed: append 2", 2, 1},
      {"StepFailed replaces the step's error", 1, false, true, "memory operation failed: append 1", 1, 1},
      {"RunFinished(false) replaces the step's error", 2, false, true, "memory operation failed: append 2", 2, 1},
  };
  for (const auto& c : cases) {
    Recorder step("s", [&c](std::size_t, const json::Value& in) -> Result<json::Value> {
      // Even when the step has failed with its own error, a store failure while recording that
      // takes its place as the result of the run.
      if (c.step_fails) return AgentError::tool("step");
      return in;
    });
    Workflow wf("s");
    wf.add_step("s", step.step());
    auto store = std::make_shared<FailingStore>(c.fail_append_at, c.fail_reads);
    auto runner = std::make_shared<WorkflowRunner>("wf", std::move(wf), store);
    auto out = run(runner, 1);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name;
    EXPECT_EQ(store->stored(runner->run_id_for(1)), c.stored) << c.name;
    EXPECT_EQ(step.calls(), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::workflow
