#include "observability/run_tree.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/event_bus.hpp"
#include "support.hpp"

namespace kelvo::observability {
namespace {

using namespace testing;
using ::testing::ElementsAre;

std::vector<std::string> ids(const std::vector<RunNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.run_id);
  return out;
}

struct NamingCase {
  EventKind kind;
  std::string name;
  RunKind run_kind;
  bool ends;
};

class RunNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(RunNaming, TheFirstEventFixesNameAndKindAndSomeKindsEndTheRun) {
  const NamingCase& c = GetParam();
  RunTreeBuilder b;
  b.record(event(c.kind, "r", std::nullopt, 1500));
  auto node = b.get("r");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, c.name);
  EXPECT_EQ(node->kind, c.run_kind);
  EXPECT_EQ(node->started_at_ms, 1500);
  EXPECT_EQ(node->ended_at_ms, c.ends ? std::optional<std::int64_t>(1500) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, RunNaming,
    ::testing::Values(NamingCase{events::StrategyResolved{"s", {}, 1, 2}, "strategy:s", RunKind::Chain, true},
                      NamingCase{events::ToolInvoked{"calc", 1, 2, true}, "tool:calc", RunKind::Tool, true},
                      NamingCase{streamed("grep", 4), "tool-call-stream:grep#4", RunKind::Tool, false},
                      NamingCase{turn("a9"), "agent:a9", RunKind::Agent, true},
                      NamingCase{events::WorkflowStep{"wf", "st", "invoke", 1, true}, "step:st", RunKind::Workflow, true},
                      NamingCase{events::HarnessIteration{"h", 3, "s", 10}, "harness:h#3", RunKind::Harness, true},
                      NamingCase{pressure(), "backpressure:/python", RunKind::Other, false}));

TEST(RunTreeBuilder, EventsWithoutARunIdLeaveTheTreeEmpty) {
  RunTreeBuilder b;
  b.record(event(turn()));
  b.record(event(pressure(), std::nullopt, "p1"));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.roots().empty());
  EXPECT_TRUE(b.snapshot().empty());
}

TEST(RunTreeBuilder, AnUnknownParentGetsAPlaceholderRootAfterTheChild) {
  RunTreeBuilder b;
  b.record(event(turn(), "child", "p1", 2000));
  auto roots = b.roots();
  ASSERT_THAT(ids(roots), ElementsAre("p1"));
  const RunNode& parent = roots[0];
  EXPECT_EQ(parent.name, "(parent)");
  EXPECT_EQ(parent.kind, RunKind::Other);
  EXPECT_EQ(parent.started_at_ms, 2000);
  EXPECT_FALSE(parent.ended_at_ms);
  EXPECT_TRUE(parent.events.empty());
  EXPECT_THAT(parent.children, ElementsAre("child"));
  EXPECT_EQ(b.get("child")->parent_run_id, "p1");

  // The placeholder keeps its name, kind and start when its own events arrive.
  b.record(event(events::ToolInvoked{"x", 0, 0, true}, "p1", std::nullopt, 3000));
  auto p = b.get("p1");
  EXPECT_EQ(p->name, "(parent)");
  EXPECT_EQ(p->kind, RunKind::Other);
  EXPECT_EQ(p->started_at_ms, 2000);
  EXPECT_EQ(p->ended_at_ms, 3000);
  EXPECT_EQ(p->events.size(), 1u);
}

TEST(RunTreeBuilder, LaterEventsAddEventsEndAndTagsButNeverRenameOrRestart) {
  RunTreeBuilder b;
  b.record(event(turn("first"), "r", std::nullopt, 10, {"x", "y"}));
  b.record(event(streamed(), "r", std::nullopt, 20, {"y", "z"}));
  b.record(event(turn("second"), "r", std::nullopt, 30, {"x"}));
  auto n = b.get("r");
  EXPECT_EQ(n->name, "agent:first");
  EXPECT_EQ(n->started_at_ms, 10);
  EXPECT_EQ(n->ended_at_ms, 30);
  EXPECT_THAT(n->tags, ElementsAre("x", "y", "z"));
  ASSERT_EQ(n->events.size(), 3u);
  EXPECT_EQ(std::get<events::AgentTurn>(n->events[2].kind).agent_id, "second");
}

TEST(RunTreeBuilder, AParentIsNeverReplacedButEveryNamedParentListsTheChild) {
  RunTreeBuilder b;
  b.record(event(turn(), "c", std::nullopt, 1));
  b.record(event(turn(), "c", "p1", 2));  // a run without a parent takes the first one named
  b.record(event(turn(), "c", "p2", 3));
  b.record(event(turn(), "c", "p2", 4));
  EXPECT_EQ(b.get("c")->parent_run_id, "p1");
  EXPECT_THAT(b.get("p1")->children, ElementsAre("c"));
  EXPECT_THAT(b.get("p2")->children, ElementsAre("c"));
  EXPECT_THAT(ids(b.roots()), ElementsAre("p1", "p2"));
}

TEST(RunTreeBuilder, AttachedTwiceItRecordsEveryEventTwice) {
  auto b = std::make_shared<RunTreeBuilder>();
  EventBus bus;
  RunTreeBuilder::attach(b, bus);
  RunTreeBuilder::attach(b, bus);
  bus.emit_with_run(pressure(), "r1", std::nullopt);
  bus.emit(turn());  // no run: ignored
  ASSERT_TRUE(b->get("r1"));
  EXPECT_EQ(b->get("r1")->events.size(), 2u);
  EXPECT_THAT(ids(b->snapshot()), ElementsAre("r1"));
}

TEST(RunRecord, IsWrittenWithItsTenKeysInOrder) {
  RunTreeBuilder b;
  b.record(event(streamed("grep", 1), "r", "p", 5, {"t1"}));
  EXPECT_EQ(run_record_text(*b.get("r")),
            R"({"run_id":"r","parent_run_id":"p","kind":"tool","name":"tool-call-stream:grep#1","started_at_ms":5,)"
            R"("ended_at_ms":null,"tags":["t1"],"events":[{"timestamp_ms":5,"correlation_id":null,"run_id":"r",)"
            R"("parent_run_id":"p","tags":["t1"],"event":{"kind":"tool_call_streamed","agent_id":"a1",)"
            R"("tool_name":"grep","arguments_hash":7,"iteration":1}}],"children":[],"error":null})");
  EXPECT_EQ(run_record_text(*b.get("p")),
            R"js({"run_id":"p","parent_run_id":null,"kind":"other","name":"(parent)","started_at_ms":5,)js"
            R"("ended_at_ms":null,"tags":[],"events":[],"children":["r"],"error":null})");
}

// R(A(A1(X), A2), B): the fixture of both walk orders.
RunTreeBuilder& sample_tree(RunTreeBuilder& b) {
  b.record(event(turn(), "R"));
  b.record(event(turn(), "A", "R"));
  b.record(event(turn(), "A1", "A"));
  b.record(event(turn(), "A2", "A"));
  b.record(event(turn(), "X", "A1"));
  b.record(event(turn(), "B", "R"));
  return b;
}

TEST(Walks, DepthFirstAndStackOrderOfOneTree) {
  RunTreeBuilder b;
  sample_tree(b);
  std::vector<std::string> order;
  std::vector<std::size_t> depths;
  for (const auto& step : depth_first(b)) {
    order.push_back(step.node.run_id);
    depths.push_back(step.depth);
  }
  EXPECT_THAT(order, ElementsAre("R", "A", "A1", "X", "A2", "B"));
  EXPECT_THAT(depths, ElementsAre(0u, 1u, 2u, 3u, 2u, 1u));
  EXPECT_THAT(ids(stack_order(b)), ElementsAre("R", "A", "A2", "A1", "X", "B"));
}

// Trees whose links repeat a run or loop: each case records its (run, parent) events in order
// and gives both walks' output.
struct WalkCase {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> links;
  bool on_sample = false;  // recorded after sample_tree()
  std::vector<std::pair<std::string, std::size_t>> depth_first;
  std::vector<std::string> stack_order;
};

class Walks : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walks, EndOnCyclesWriteEveryRunAndShowARunUnderEachParent) {
  const WalkCase& c = GetParam();
  RunTreeBuilder b;
  if (c.on_sample) sample_tree(b);
  for (const auto& [run, parent] : c.links) b.record(event(turn(), run, parent));
  std::vector<std::pair<std::string, std::size_t>> steps;
  for (const auto& step : depth_first(b)) steps.emplace_back(step.node.run_id, step.depth);
  EXPECT_EQ(steps, c.depth_first);
  EXPECT_EQ(ids(stack_order(b)), c.stack_order);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Walks,
    ::testing::Values(
        // C is listed by A and by B: written under both, with no cycle involved.
        WalkCase{"TwoParents",
                 {{"R", std::nullopt}, {"A", "R"}, {"B", "R"}, {"C", "A"}, {"C", "B"}},
                 false,
                 {{"R", 0}, {"A", 1}, {"C", 2}, {"B", 1}, {"C", 2}},
                 {"R", "A", "C", "B", "C"}},
        // A names its own descendant X as parent (X leads back to A, which is on the path and
        // skipped); B is linked below A2 as well as below R.
        WalkCase{"CycleFromARootAndASecondParent",
                 {{"A", "X"}, {"B", "A2"}, {"Z", std::nullopt}},
                 true,
                 {{"R", 0}, {"A", 1}, {"A1", 2}, {"X", 3}, {"A2", 2}, {"B", 3}, {"B", 1}, {"Z", 0}},
                 {"R", "A", "A2", "B", "A1", "X", "B", "Z"}},
        // C and D are each other's parent, so no root leads to them: after the roots, the
        // walk starts again at the first of them in creation order.
        WalkCase{"CycleNoRootReaches",
                 {{"Q", std::nullopt}, {"C", "D"}, {"D", "C"}, {"E", "D"}},
                 false,
                 {{"Q", 0}, {"C", 0}, {"D", 1}, {"E", 2}},
                 {"Q", "C", "D", "E"}},
        // A run that names itself as parent.
        WalkCase{"OwnParent", {{"S", "S"}}, false, {{"S", 0}}, {"S"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// The two walks as the header defines them, written the plain way: recursion over a copy of
// the tree, each child checked against the list of runs on the path.
class PlainWalks {
 public:
  explicit PlainWalks(const RunTreeBuilder& b) {
    for (RunNode& n : b.snapshot()) nodes_.emplace(n.run_id, std::move(n));
    std::vector<std::string> starts;
    for (const RunNode& root : b.roots()) starts.push_back(root.run_id);
    std::vector<std::string> all = b.run_ids();
    starts.insert(starts.end(), all.begin(), all.end());
    std::set<std::string> reached;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::string& id = starts[i];
      if (i >= b.roots().size() && reached.contains(id)) continue;
      std::vector<std::string> path;
      depth_first_from(id, 0, path, reached);
      path.clear();
      stack_order.push_back(id);
      path.push_back(id);
      for (const std::string& child : nodes_.at(id).children) {
        if (child != id) last_first_from(child, path);
      }
    }
  }

  std::vector<std::pair<std::string, std::size_t>> depth_first;
  std::vector<std::string> stack_order;

 private:
  static bool on(const std::vector<std::string>& path, const std::string& id) {
    return std::find(path.begin(), path.end(), id) != path.end();
  }
  void depth_first_from(const std::string& id, std::size_t depth, std::vector<std::string>& path,
                        std::set<std::string>& reached) {
    reached.insert(id);
    depth_first.emplace_back(id, depth);
    path.push_back(id);
    for (const std::string& child : nodes_.at(id).children) {
      if (!on(path, child)) depth_first_from(child, depth + 1, path, reached);
    }
    path.pop_back();
  }
  void last_first_from(const std::string& id, std::vector<std::string>& path) {
    stack_order.push_back(id);
    path.push_back(id);
    const std::vector<std::string>& children = nodes_.at(id).children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (!on(path, *it)) last_first_from(*it, path);
    }
    path.pop_back();
  }

  std::map<std::string, RunNode> nodes_;
};

TEST(Walks, WriteWhatThePlainWalksWriteOnTangledLinks) {
  // Seeded tangles of a dozen runs: second parents, diamonds, cycles through a root and
  // cycles no root reaches, runs that name themselves.
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next = [&x](std::uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  for (int tangle = 0; tangle < 300; ++tangle) {
    RunTreeBuilder b;
    const std::uint64_t runs = 3 + next(10);
    const std::uint64_t links = runs + next(3 * runs);
    for (std::uint64_t i = 0; i < links; ++i) {
      const std::string run = "r" + std::to_string(next(runs));
      std::optional<std::string> parent;
      if (next(5) != 0) parent = "r" + std::to_string(next(runs));
      b.record(event(turn(), run, parent));
    }
    const PlainWalks plain(b);
    std::vector<std::pair<std::string, std::size_t>> steps;
    for (const auto& step : depth_first(b)) steps.emplace_back(step.node.run_id, step.depth);
    ASSERT_EQ(steps, plain.depth_first) << "tangle " << tangle;
    ASSERT_EQ(ids(stack_order(b)), plain.stack_order) << "tangle " << tangle;
  }
}

// Runs `walk` on a thread of its own and waits for it under `guard`. A walk still running
// then is a hang: the failure is reported and the process ends, since the walk cannot be
// stopped and holds what the test made.
template <class Walk>
void within(std::chrono::seconds guard, const char* what, Walk walk) {
  std::packaged_task<void()> task(std::move(walk));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(guard) == std::future_status::ready) return done.get();
  ADD_FAILURE() << what << " still running after " << guard.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);
}

TEST(Walks, AChainOfRunsIsWalkedInTimeThatGrowsWithItsLength) {
  // Each run the child of the one before: checking every child against the whole path took
  // minutes for this many. Only a hang guard: the walk takes well under a second.
  static constexpr std::size_t kRuns = 200'000;
  auto b = std::make_shared<RunTreeBuilder>();
  b->record(event(turn(), "run-0"));
  for (std::size_t i = 1; i < kRuns; ++i) {
    b->record(event(turn(), "run-" + std::to_string(i), "run-" + std::to_string(i - 1)));
  }
  within(std::chrono::seconds(60), "depth_first", [b] {
    const std::vector<WalkStep> steps = depth_first(*b);
    ASSERT_EQ(steps.size(), kRuns);
    for (std::size_t i = 0; i < kRuns; i += 999) {
      EXPECT_EQ(steps[i].node.run_id, "run-" + std::to_string(i));
      EXPECT_EQ(steps[i].depth, i);
    }
  });
  within(std::chrono::seconds(60), "stack_order", [b] {
    const std::vector<RunNode> nodes = stack_order(*b);
    ASSERT_EQ(nodes.size(), kRuns);
    EXPECT_EQ(nodes.back().run_id, "run-" + std::to_string(kRuns - 1));
  });
}

}  // namespace
}  // namespace kelvo::observability
