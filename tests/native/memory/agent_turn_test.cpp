// An agent whose memory is the recency strategy over an in-memory store: each turn stores
// its exchange, and the next turn recalls it into the system message.
#include <gtest/gtest.h>

#include "../agent/support.hpp"
#include "memory/in_memory_store.hpp"
#include "memory/recency_strategy.hpp"

namespace kelvo::memory {
namespace {

using agent::testing::response;

TEST(AgentTurnWithRecencyMemory, TheNextTurnRecallsTheStoredExchange) {
  auto store = std::make_shared<InMemoryStore>();
  auto inference = std::make_shared<agent::testing::ScriptedInference>(
      [](std::size_t n, const agent::InferenceRequest&) -> Result<agent::InferenceResponse> {
        return response(n == 0 ? "noted: the door is blue" : "it was blue");
      });
  agent::AgentSpec spec;
  spec.id = "a1";
  spec.model = "m";
  auto made = agent::make_agent(spec, std::make_shared<agent::testing::FakeInstructions>("be brief", 2),
                                std::make_shared<agent::testing::FakeTools>(),
                                std::make_shared<RecencyMemoryStrategy>(store, 8, 32),
                                std::make_shared<agent::testing::FakeSkills>(), inference);

  auto first = agent::testing::run_on_pool(made.agent->run_turn("the door is blue", agent::default_turn_context("a1")));
  ASSERT_TRUE(first) << first.error().display();
  auto second = agent::testing::run_on_pool(made.agent->run_turn("what colour?", agent::default_turn_context("a1")));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->text, "it was blue");

  auto requests = inference->requests();
  ASSERT_EQ(requests.size(), 2u);
  auto system_text = [](const agent::InferenceRequest& r) { return std::get<std::string>(r.messages.at(0).content); };
  EXPECT_EQ(system_text(requests[0]), "be brief");
  EXPECT_EQ(system_text(requests[1]), "be brief\n\n{\"assistant\":\"noted: the door is blue\",\"user\":\"the door is blue\"}");

  auto items = store->list_now(MemoryNamespace::agent(AgentId("a1")), 10);
  ASSERT_EQ(items.size(), 2u);
  // Both turns may fall in one millisecond, so the order of the two is not fixed.
  const json::Value second_exchange = {{"assistant", "it was blue"}, {"user", "what colour?"}};
  EXPECT_TRUE(items[0].payload == second_exchange || items[1].payload == second_exchange);
  EXPECT_EQ(items[0].kind, MemoryKind::Episodic);
}

}  // namespace
}  // namespace kelvo::memory
