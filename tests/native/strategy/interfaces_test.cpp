/*
 * Checks that a strategy called through the InstructionStrategy interface charges the very budget
 * its caller passes in. ChargingInstructions consumes a fixed cost before it renders, so a refused
 * charge returns the budget's error and no text.
 */
#include "strategy/interfaces.hpp"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::strategy {
namespace {

using testing::run;

// Charges what it renders to the budget it is handed, as an instruction strategy does.
class ChargingInstructions final : public InstructionStrategy {
 public:
  explicit ChargingInstructions(std::uint32_t cost) : cost_(cost) {}
  Task<Result<RenderedInstructions>> resolve(const AgentContext& context, TokenBudget& budget) override {
    if (auto spent = budget.consume(cost_); !spent) co_return spent.error();
    co_return RenderedInstructions{"You help " + context.agent_id.value() + ".", cost_};
  }

 private:
  std::uint32_t cost_;
};

TEST(StrategyBudgets, AStrategyChargesTheCallersBudget) {
  std::shared_ptr<InstructionStrategy> strategy = std::make_shared<ChargingInstructions>(30);
  AgentContext context;
  context.agent_id = AgentId("a1");
  TokenBudget share(100);

  // Capturing by reference works because the lambda lives until the end of this statement, when
  // run() has already returned the result.
  auto result = run([&]() -> Task<Result<RenderedInstructions>> { co_return co_await strategy->resolve(context, share); }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->system_prompt, "You help a1.");
  EXPECT_EQ(share.remaining, 70u);
}

TEST(StrategyBudgets, OverspendingFailsWithTheTokensBudgetErrorAndChargesNothing) {
  // One token more than the share of 100, the smallest cost that has to be refused.
  std::shared_ptr<InstructionStrategy> strategy = std::make_shared<ChargingInstructions>(101);
  const AgentContext context;
  TokenBudget share(100);

  auto result = run([&]() -> Task<Result<RenderedInstructions>> { co_return co_await strategy->resolve(context, share); }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "budget exceeded: tokens");
  // A refused charge takes nothing, not even the 100 that were available.
  EXPECT_EQ(share.remaining, 100u);
}

}  // namespace
}  // namespace kelvo::strategy
