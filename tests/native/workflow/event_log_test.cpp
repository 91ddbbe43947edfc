/*
 * Checks the event log and the two readings taken from recorded events: folding a list of events
 * into a run state, and choosing a workflow's final output from such a state. No workflow is run
 * here; events and states are built by hand and handed straight to the functions under test.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::workflow {
namespace {

using testing::describe;

TEST(WorkflowEventLog, KeepsEachRunIdApartInAppendOrder) {
  WorkflowEventLog log;
  EXPECT_TRUE(log.snapshot("nobody").empty());
  log.push("r1", StepStarted{"a", "wf/a"});
  log.push("r2", RunFinished{true});
  log.push("r1", step_completed("a", 1));
  std::vector<std::string> r1;
  for (const auto& e : log.snapshot("r1")) r1.push_back(describe(e));
  EXPECT_EQ(r1, (std::vector<std::string>{"started a wf/a", "completed a 1"}));
  ASSERT_EQ(log.snapshot("r2").size(), 1u);
  // Run ids compare byte for byte, so "R1" finds nothing although "r1" holds two events.
  EXPECT_TRUE(log.snapshot("R1").empty());
}

TEST(RunState, ReplayKeepsTheLatestOutputAndFlag) {
  RunState empty = RunState::replay({});
  EXPECT_TRUE(empty.completed.empty());
  EXPECT_FALSE(empty.finished.has_value());

  // Later events win: the second completion of a replaces output 1 with 2 while the set of
  // completed ids still has one entry, the failed b adds none, and the finish flag ends as true.
  RunState s = RunState::replay({StepStarted{"a", "w/a"}, step_completed("a", 1), StepFailed{"b", "x"},
                                 step_completed("a", 2), RunFinished{false}, RunFinished{true}});
  EXPECT_EQ(s.completed.size(), 1u);
  EXPECT_EQ(*s.outputs.at("a"), json::Value(2));
  EXPECT_EQ(s.finished, std::optional<bool>(true));
  EXPECT_EQ(RunState::replay({RunFinished{true}, RunFinished{false}}).finished, std::optional<bool>(false));
}

TEST(FinalOutput, IsTheLastOrderedStepWithAnOutput) {
  Workflow wf("a");
  for (const char* id : {"a", "b", "c"}) wf.add_step(id, Loop{});
  wf.add_edge("a", "b");
  wf.add_edge("b", "c");
  RunState s;
  EXPECT_FALSE(final_output(wf, s).has_value());
  s.complete("a", std::make_shared<const json::Value>("A"));
  s.complete("ghost", std::make_shared<const json::Value>("G"));  // not a step: never returned
  EXPECT_EQ(final_output(wf, s), std::optional<json::Value>("A"));
  s.complete("b", std::make_shared<const json::Value>("B"));
  EXPECT_EQ(final_output(wf, s), std::optional<json::Value>("B"));

  // A self edge leaves the workflow without an order to search, so even a recorded output of a
  // yields nothing.
  Workflow cyclic("a");
  cyclic.add_step("a", Loop{});
  cyclic.add_edge("a", "a");
  RunState t;
  t.complete("a", std::make_shared<const json::Value>(1));
  EXPECT_FALSE(final_output(cyclic, t).has_value());
}

}  // namespace
}  // namespace kelvo::workflow
