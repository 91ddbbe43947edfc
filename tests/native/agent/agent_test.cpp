/*
 * Tests how an agent is put together and runs turns, how a spec's limits become budgets, and how a
 * provider name selects an inference client. A turn takes its inputs from the fakes in `Parts`,
 * calls the inference client and leaves a record in the fake memory, where tests can inspect it
 * after the turn. Turns run on a pool while the test thread blocks for their results, so those
 * records are read only once the turns have ended. Budget and provider cases are tables with one
 * test per row.
 */
#include "agent/agent.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inference_provider.hpp"
#include "agent/mock_inference.hpp"
#include "runtime/spawn.hpp"
#include "support.hpp"

namespace kelvo::agent {
namespace {

using namespace testing;

// Sets only the id and the model. The test of the spec's defaults depends on the other fields
// being left alone here.
AgentSpec spec_of(std::string id, std::string model = "m") {
  AgentSpec spec;
  spec.id = std::move(id);
  spec.model = std::move(model);
  return spec;
}

// Holds the fakes that an agent is built from and shares their ownership with the test, which can
// therefore read the stored memory records even after dropping the agent. Calling `make` twice
// gives two agents over the same fakes; use a fresh `Parts` where their records must not mix.
struct Parts {
  std::shared_ptr<FakeInstructions> instructions = std::make_shared<FakeInstructions>("SYS", 1);
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();

  MadeAgent make(AgentSpec spec, std::shared_ptr<InferenceClient> inference) {
    return make_agent(std::move(spec), instructions, tools, memory, skills, std::move(inference));
  }
};

TEST(AgentConstruction, KeepsTheSpecsIdentityAndTagsItsEventsWithTheId) {
  Parts parts;
  AgentSpec spec = spec_of("a1", "model-x");
  spec.max_iterations = 3;
  auto made = parts.make(spec, std::make_shared<MockInferenceClient>());
  EXPECT_EQ(made.id, "a1");
  EXPECT_EQ(made.agent->id(), "a1");
  EXPECT_EQ(made.agent->model(), "model-x");
  // The spec was given 3 because the default is 8, so a limit lost on the way would show.
  EXPECT_EQ(made.agent->max_iterations(), 3u);

  EventLog log;
  log.attach(made.agent->events());
  std::shared_ptr<Agent> handle = made.agent;
  ASSERT_TRUE(run_on_pool(handle->run_turn("hi", default_turn_context("a1"))).has_value());
  const auto turns = log.of<events::AgentTurn>();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].agent_id, "a1");
}

TEST(AgentConstruction, EachAgentHasItsOwnBus) {
  Parts parts;
  auto first = parts.make(spec_of("a"), std::make_shared<MockInferenceClient>());
  auto second = parts.make(spec_of("b"), std::make_shared<MockInferenceClient>());
  // Both agents come from one `Parts` and share its fakes, so only a bus created per agent makes
  // the two differ.
  EXPECT_FALSE(first.agent->events() == second.agent->events());
}

TEST(AgentConstruction, AMissingPartIsAnErrorNotACrash) {
  Parts parts;
  // Building the agent accepts the null client; the gap comes out as an error result once a turn
  // is run.
  auto made = make_agent(spec_of("a1"), parts.instructions, parts.tools, parts.memory, parts.skills, nullptr);
  auto result = run_on_pool(made.agent->run_turn("hi", default_turn_context("a1")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "internal: agent a1 has no inference client");
}

// A dollar amount and the micro-dollars it has to become, for example 0.25 and 250000.
struct MoneyCase {
  double usd;
  std::uint64_t micro;
};

class DefaultBudgetsTest : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(DefaultBudgetsTest, MaterialisesTheSpecsLimits) {
  AgentSpec spec = spec_of("a");
  spec.max_iterations = 5;
  spec.token_budget = 1234;
  spec.time_budget_ms = 999;
  spec.money_budget_usd = GetParam().usd;
  const AgentBudgets budgets = spec.default_budgets();
  EXPECT_EQ(budgets.tokens, TokenBudget(1234));
  // A budget fresh from a spec has its whole amount available, with nothing set aside yet.
  EXPECT_EQ(budgets.tokens.reserved, 0u);
  EXPECT_EQ(budgets.time.remaining_ms, 999u);
  EXPECT_EQ(budgets.money.remaining_micro_usd, GetParam().micro);
  EXPECT_EQ(budgets.iterations.remaining, 5u);
}

// Ordinary amounts are multiplied by a million, so 2.5 becomes 2500000. The last three rows cannot
// be converted directly: casting a negative amount, NaN or the scaled 1e36 to a 64-bit unsigned
// integer is undefined in C++. The expected results are 0 for the first two and the largest value
// for the third. Tests are named by index because GoogleTest names cannot contain characters such
// as "." or "-".
INSTANTIATE_TEST_SUITE_P(Money, DefaultBudgetsTest,
                         ::testing::Values(MoneyCase{0.25, 250000}, MoneyCase{2.5, 2500000}, MoneyCase{-3.0, 0},
                                           MoneyCase{std::nan(""), 0},
                                           MoneyCase{1e30, std::numeric_limits<std::uint64_t>::max()}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(AgentSpecDefaults, MatchTheDocumentedValues) {
  const AgentSpec spec = spec_of("a");
  EXPECT_EQ(spec.max_iterations, 8u);
  EXPECT_EQ(spec.token_budget, 8000u);
  EXPECT_EQ(spec.time_budget_ms, 60000u);
  EXPECT_EQ(spec.money_budget_usd, 1.0);
  // Ties the spec's field defaults to the separate `AgentBudgets::defaults`; changing one without
  // the other fails here.
  EXPECT_EQ(spec.default_budgets(), AgentBudgets::defaults());
}

TEST(DefaultTurnContext, CarriesTheAgentIdAndTheDefaultBudgetsOnly) {
  const auto ctx = default_turn_context("a9");
  EXPECT_EQ(ctx.agent_id, "a9");
  EXPECT_TRUE(ctx.trace.empty());
  EXPECT_TRUE(ctx.extensions.empty());
  EXPECT_EQ(ctx.tokens, TokenBudget(8000));
  EXPECT_EQ(ctx.time.remaining_ms, 60000u);
  // One dollar, matching the spec's default of 1.0, written in micro-dollars.
  EXPECT_EQ(ctx.money.remaining_micro_usd, 1'000'000u);
  EXPECT_EQ(ctx.iterations.remaining, 8u);
}

TEST(AgentTurns, SequentialTurnsGetStrictlyIncreasingRequestAndMemoryIds) {
  Parts parts;
  auto client = std::make_shared<ScriptedInference>([](std::size_t, const InferenceRequest&) { return response("ok"); });
  auto made = parts.make(spec_of("a1"), client);
  // Each turn finishes before the next one starts, so the recorded requests and memory entries are
  // in turn order and equal indexes belong to the same turn.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run_on_pool(made.agent->run_turn("hi", default_turn_context("a1"))).has_value());
  }
  const auto requests = client->requests();
  const auto stored = parts.memory->stored();
  // These two are assertions because the loop below indexes both lists up to 2.
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(stored.size(), 3u);
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < 3; ++i) {
    // The numbers are interleaved as request, memory, request, memory and so on, six in all. One
    // strictly rising sequence then checks the order within a turn as well as from turn to turn.
    numbers.push_back(turn_number(requests[i].request_id));
    numbers.push_back(turn_number(stored[i].id));
  }
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);
}

// Both turns wait in the model until the other one is there too.
TEST(AgentTurns, TurnsStartedTogetherRunIndependently) {
  Parts parts;
  // Needs two arrivals before it lets anyone go on. If the agent ran its turns one after the
  // other, the first would wait here for a second that could not start.
  auto meeting = std::make_shared<Rendezvous>(2);
  class EchoClient final : public InferenceClient {
   public:
    explicit EchoClient(std::shared_ptr<Rendezvous> r) : r_(std::move(r)) {}
    bool supports_streaming() const override { return false; }
    Task<Result<InferenceResponse>> complete(InferenceRequest request) override {
      auto meeting = r_->meet();
      auto met = co_await std::move(meeting);
      // A meeting that fails is passed on as the inference error, so the turn ends with a failure
      // instead of an answer.
      if (!met) co_return met.error();
      // The user's text is the second message of the request, and echoing it lets each caller
      // check that it got its own answer and not the other turn's. `at` throws if the request
      // holds fewer than two messages.
      co_return response("echo " + text_of(request.messages.at(1)));
    }

   private:
    std::shared_ptr<Rendezvous> r_;
  };
  auto made = parts.make(spec_of("a1"), std::make_shared<EchoClient>(meeting));

  auto one = runtime::spawn(pool(), made.agent->run_turn("one", default_turn_context("a1")));
  auto two = runtime::spawn(pool(), made.agent->run_turn("two", default_turn_context("a1")));
  made.agent.reset();  // each running turn holds the agent's parts itself
  auto first = one.join_blocking();
  auto second = two.join_blocking();

  // The outer check covers the joined task, the inner one the turn's own result.
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*first)->text, "echo one");
  EXPECT_EQ((*second)->text, "echo two");
  EXPECT_EQ(parts.memory->stored().size(), 2u);
}

TEST(MockInference, AnswersTheSmokeTextWhateverTheRequest) {
  MockInferenceClient mock;
  EXPECT_FALSE(mock.supports_streaming());
  InferenceRequest request;
  request.model = "anything";
  // A limit of one token must make no difference: the whole text comes back and the usage still
  // shows 10.
  request.max_tokens = 1;
  request.messages.push_back(ChatMessage{Role::User, std::string("ignored")});
  auto answer = run_on_pool(mock.complete(std::move(request)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "[mock] PyAgent.run_turn smoke response");
  EXPECT_TRUE(answer->tool_calls.empty());
  EXPECT_EQ(answer->usage, (TokenUsage{0, 10, 0, 0}));
  EXPECT_EQ(answer->finish_reason, FinishReason::Stop);
}

TEST(MockInference, CountsCharactersNotBytes) {
  MockInferenceClient mock("h\u00e9llo");  // 5 characters, 6 bytes
  auto answer = run_on_pool(mock.complete(InferenceRequest{}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->usage.output_tokens, 2u);
}

struct ProviderCase {
  const char* provider;
  const char* error;  // null: builds the mock
};

class InferenceProviderTest : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(InferenceProviderTest, OnlyMockIsWired) {
  const auto& c = GetParam();
  auto client = build_inference_client(c.provider);
  if (c.error == nullptr) {
    ASSERT_TRUE(client.has_value());
    // The cast checks the concrete type behind the interface. The resulting pointer does not own
    // the mock, so `client` has to outlive its use.
    auto* mock = dynamic_cast<MockInferenceClient*>(client->get());
    ASSERT_NE(mock, nullptr);
    EXPECT_EQ(mock->text(), kMockResponseText);
    EXPECT_FALSE(mock->supports_streaming());
    // The checks below are for refused names; this row has a client and no error text to compare.
    return;
  }
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), ErrorKind::Inference);
  // The displayed text includes the prefix "inference call failed: " in front of the provider's
  // message, so the table spells it out too.
  EXPECT_EQ(client.error().display(), c.error);
}

// The rows cover three outcomes: "mock" builds a client, a known name without wiring gets a
// message naming the feature to enable, and other names are rejected with the list of accepted
// ones. "Mock" falls in the last group because matching is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Names, InferenceProviderTest,
    ::testing::Values(
        ProviderCase{"mock", nullptr},
        ProviderCase{"openai",
                     "inference call failed: inference provider openai is not wired into py-bindings yet; enable the "
                     "provider-openai feature on kelvo-agents-agent and extend inference::build_inference_client. "
                     "Use \"mock\" for smoke tests."},
        ProviderCase{"anthropic",
                     "inference call failed: inference provider anthropic is not wired into py-bindings yet; enable "
                     "the provider-anthropic feature on kelvo-agents-agent and extend "
                     "inference::build_inference_client. Use \"mock\" for smoke tests."},
        ProviderCase{"gemini",
                     "inference call failed: inference provider gemini is not wired into py-bindings yet; enable the "
                     "provider-gemini feature on kelvo-agents-agent and extend inference::build_inference_client. "
                     "Use \"mock\" for smoke tests."},
        ProviderCase{"Mock",
                     "inference call failed: unknown inference provider Mock; expected one of "
                     "mock|anthropic|openai|gemini"},
        ProviderCase{"", "inference call failed: unknown inference provider ; expected one of "
                         "mock|anthropic|openai|gemini"}),
    [](const auto& info) {
      // The provider doubles as the test's name, which GoogleTest requires to be non-empty and
      // made of letters, digits or underscores. A new row with a hyphen in its name would need
      // mapping here.
      const std::string name = info.param.provider;
      return name.empty() ? std::string("Empty") : name;
    });

}  // namespace
}  // namespace kelvo::agent
