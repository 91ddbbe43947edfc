// What tracing sees of the two main producers: an agent turn and a harness loop.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../agent/support.hpp"
#include "agent/agent.hpp"
#include "agent/turn.hpp"
#include "observability/event_stream.hpp"
#include "observability/tracer.hpp"
#include "support.hpp"

namespace kelvo::observability {
namespace {

using ::testing::ElementsAre;
namespace at = kelvo::agent::testing;

// Takes what is already queued and does not wait for more, so the result is complete only once the
// emitting is over.
Task<std::vector<Event>> drain(EventStreamPtr stream) {
  std::vector<Event> out;
  while (auto e = stream->try_next()) out.push_back(std::move(*e));
  co_return out;
}

std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_kind_name(e.kind));
  return out;
}

// Flushes the tree into a new sink on each call, so the lines returned come from this flush alone.
std::vector<std::string> jsonl(const RunTreeBuilderPtr& builder) {
  auto sink = std::make_shared<InMemorySink>();
  EXPECT_TRUE(testing::run(JsonlTracer(builder, sink).flush()));
  return sink->lines();
}

TEST(TracedAgentTurn, StreamsSeeEveryEventButTheTreeHoldsNoRunWithoutRunIds) {
  auto tools = std::make_shared<at::FakeTools>();
  tools->refs = {at::tool_ref("lookup", [](json::Value, callable::CallContext) -> Task<Result<json::Value>> {
    co_return json::Value("found");
  })};
  // The script goes by call number: call 0 asks for the lookup tool and later calls answer "done".
  // One turn therefore passes through a tool call, which accounts for the two tool events ahead of
  // agent_turn.
  auto client = std::make_shared<at::ScriptedInference>([](std::size_t n, const agent::InferenceRequest&) {
    if (n == 0) return at::response("", {at::tool_call("c0", "lookup", "{}")}, FinishReason::ToolCalls);
    return at::response("done");
  });
  agent::AgentSpec spec;
  spec.id = "a1";
  spec.model = "m";
  auto made = agent::make_agent(spec, std::make_shared<at::FakeInstructions>("p", 1), tools,
                                std::make_shared<at::FakeMemory>(), std::make_shared<at::FakeSkills>(), client);
  // The builder and the stream must both be on the agent's bus before run_turn, since earlier
  // events are not replayed to a stream.
  EventBus bus = made.agent->events();
  auto builder = std::make_shared<RunTreeBuilder>();
  RunTreeBuilder::attach(builder, bus);
  auto stream = EventStream::open(bus);

  auto result = at::run_on_pool(made.agent->run_turn("go", agent::default_turn_context("a1")));
  ASSERT_TRUE(result) << result.error().display();

  auto events = testing::run(drain(stream));
  EXPECT_THAT(kinds(events), ElementsAre("tool_call_streamed", "tool_invoked", "agent_turn"));
  for (const auto& e : events) EXPECT_FALSE(e.run_id);
  // The builder was attached to the same bus as the stream, so an empty tree means that events
  // without a run id were passed over, not that none were sent.
  EXPECT_TRUE(builder->empty());
  EXPECT_TRUE(jsonl(builder).empty());
}

// The events a harness run publishes: one "harness_iteration" per step, then the
// termination; the plain loop publishes them without a run, the session harnesses with one.
std::vector<events::HarnessIteration> cap_three_run() {
  // Gives four events: iterations 1, 2 and 3 with outcome "s", then the termination, which repeats
  // iteration 3.
  std::vector<events::HarnessIteration> out;
  for (std::uint64_t i = 1; i <= 3; ++i) out.push_back({"h1", i, "s", 8000});
  out.push_back({"h1", 3, "terminated:iteration_cap", 8000});
  return out;
}

TEST(TracedHarnessRun, ThePlainLoopIsStreamedButMakesNoRuns) {
  EventBus bus;
  auto builder = std::make_shared<RunTreeBuilder>();
  RunTreeBuilder::attach(builder, bus);
  auto stream = EventStream::open(bus);
  for (const auto& it : cap_three_run()) bus.emit(it);

  auto events = testing::run(drain(stream));
  std::vector<std::string> outcomes;
  for (const auto& e : events) outcomes.push_back(std::get<events::HarnessIteration>(e.kind).outcome);
  EXPECT_THAT(outcomes, ElementsAre("s", "s", "s", "terminated:iteration_cap"));
  EXPECT_TRUE(builder->empty());
}

TEST(TracedHarnessRun, ASessionRunWithRunIdsBecomesOneHarnessNodeUnderItsParent) {
  EventBus bus;
  auto builder = std::make_shared<RunTreeBuilder>();
  RunTreeBuilder::attach(builder, bus);
  // Four events under one run id make one node. It is named after the first of them, hence #1
  // below although the last carries iteration 3.
  for (const auto& it : cap_three_run()) bus.emit_with_run(it, "harness-run", std::string("session"));
  bus.emit_with_run(testing::turn("a1"), "turn-1", std::string("harness-run"));

  auto roots = builder->roots();
  // No event was emitted for "session" itself; it exists because the harness run names it as
  // parent, and so it gets the placeholder name.
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, "(parent)");
  auto run = builder->get("harness-run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name, "harness:h1#1");
  EXPECT_EQ(run->kind, RunKind::Harness);
  EXPECT_EQ(run->events.size(), 4u);
  EXPECT_EQ(run->ended_at_ms, run->events.back().timestamp_ms);
  EXPECT_THAT(run->children, ElementsAre("turn-1"));

  // The harness line is matched by its start and end because its four events are stamped as they
  // are emitted, so the duration varies. The turn has a single event and the placeholder has no
  // end, so both show 0 ms.
  EXPECT_THAT(StdoutTracer::render(*builder),
              ElementsAre("- (parent) [Other] 0 ms\n",
                          ::testing::AllOf(::testing::StartsWith("  - harness:h1#1 [Harness] "), ::testing::EndsWith(" ms\n")),
                          "    - agent:a1 [Agent] 0 ms\n"));
  // One line per node: the placeholder, the harness run and the turn.
  EXPECT_EQ(jsonl(builder).size(), 3u);
}

}  // namespace
}  // namespace kelvo::observability
