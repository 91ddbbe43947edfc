// An agent that presents a persona packs it into the system message after its instructions.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "persona/strategies.hpp"
#include "support.hpp"

namespace kelvo::agent {
namespace {

using namespace testing;

// Fails without touching the budget it is handed, so the error a turn reports can come from the
// persona alone and not from overspending.
class FailingPersona final : public persona::PersonaStrategy {
 public:
  Task<Result<persona::RenderedPersona>> resolve(const AgentContext&, TokenBudget&) override {
    co_return AgentError::strategy("persona unavailable");
  }
};

struct PersonaTurn {
  // Held as a member so that the recorded requests can still be read once run() has returned. The
  // scripted "ok" carries no tool calls and finishes with Stop, so one turn makes one request.
  std::shared_ptr<ScriptedInference> client =
      std::make_shared<ScriptedInference>([](std::size_t, const InferenceRequest&) { return response("ok"); });

  // Builds a new agent on each call but reuses the client, so requests of repeated runs would pile
  // up in one list. A null persona gives an agent whose system message holds the instructions
  // alone.
  Result<TurnResult> run(std::shared_ptr<persona::PersonaStrategy> persona, std::uint32_t tokens = 900) {
    AgentSpec spec;
    spec.id = "a1";
    spec.model = "m";
    // The 3 is the token estimate reported for "SYS"; it is charged once when the instructions
    // resolve and once more when they are packed.
    auto made = make_agent(spec, std::make_shared<FakeInstructions>("SYS", 3), std::make_shared<FakeTools>(),
                           std::make_shared<FakeMemory>(), std::make_shared<FakeSkills>(), client, std::move(persona));
    auto ctx = default_turn_context("a1");
    ctx.tokens = TokenBudget(tokens);
    return run_on_pool(made.agent->run_turn("hi", std::move(ctx)));
  }
};

TEST(PersonaTurn, ThePersonaFollowsTheInstructionsInTheSystemMessage) {
  PersonaTurn t;
  persona::PersonaMetadata none;
  auto ada = std::make_shared<persona::StaticPersonaStrategy>("You are {name}.", none,
                                                              std::map<std::string, std::string>{{"name", "Ada"}});
  ASSERT_TRUE(t.run(ada));
  const auto requests = t.client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text_of(requests[0].messages[0]), "SYS\n\nYou are Ada.");
  // 900 - 3 (instructions) - 3 (persona) - 6 (both packed again).
  EXPECT_EQ(requests[0].max_tokens, 888u);

  PersonaTurn plain;
  ASSERT_TRUE(plain.run(nullptr));
  EXPECT_EQ(text_of(plain.client->requests()[0].messages[0]), "SYS");
}

TEST(PersonaTurn, AFailingPersonaEndsTheTurnBeforeTheModelIsCalled) {
  PersonaTurn t;
  auto r = t.run(std::make_shared<FailingPersona>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "strategy resolution failed: persona unavailable");
  EXPECT_TRUE(t.client->requests().empty());
}

}  // namespace
}  // namespace kelvo::agent
