/*
 * Checks how ChainedMemoryStrategy passes calls on to the strategies it holds. Fixed plays those
 * strategies: it succeeds or fails as configured and records what reaches it, so a test can tell
 * which ones were called and how much budget each one found. The free functions retrieve() and
 * store() each run one coroutine call to its end and return its Result.
 */
#include "strategy/chained_memory_strategy.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::strategy {
namespace {

using testing::run;

// Yields fixed chunks (or fails), charges `cost` to the budget and records every call.
class Fixed final : public MemoryStrategy {
 public:
  Fixed(std::vector<std::string> chunks, std::uint32_t cost = 0, std::optional<AgentError> fails = std::nullopt)
      : chunks_(std::move(chunks)), cost_(cost), fails_(std::move(fails)) {}

  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext&, TokenBudget& budget) override {
    ++retrieves;
    // Recorded before the charge, so it shows what earlier strategies left over. The configured
    // failure comes after the charge, so a failing Fixed can still spend its cost.
    seen_remaining.push_back(budget.remaining);
    if (auto spent = budget.consume(cost_); !spent) co_return spent.error();
    if (fails_) co_return *fails_;
    std::vector<MemoryChunk> out;
    for (const auto& t : chunks_) out.push_back(MemoryChunk{t, t, 1.0f, 1});
    co_return out;
  }
  Task<Result<void>> store(MemoryItem item) override {
    // The id is noted before the failure check, so a store that fails still shows it was given the
    // item.
    stored.push_back(item.id);
    if (fails_) co_return *fails_;
    co_return Result<void>{};
  }

  // The tests keep their own shared_ptr to each Fixed and read these records after the chain has
  // run.
  int retrieves = 0;
  std::vector<std::uint32_t> seen_remaining;
  std::vector<std::string> stored;

 private:
  std::vector<std::string> chunks_;
  std::uint32_t cost_;
  std::optional<AgentError> fails_;
};

std::vector<std::string> texts(const std::vector<MemoryChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.text);
  return out;
}

Result<std::vector<MemoryChunk>> retrieve(MemoryStrategy& s, TokenBudget& budget) {
  AgentContext ctx;
  // The coroutine holds references to ctx and budget, which stay valid because run() returns the
  // finished result before this function ends.
  return run([](MemoryStrategy& s, const AgentContext& ctx, TokenBudget& b) -> Task<Result<std::vector<MemoryChunk>>> {
    co_return co_await s.retrieve(ctx, b);
  }(s, ctx, budget));
}

Result<void> store(MemoryStrategy& s, std::string id) {
  MemoryItem item;
  item.id = std::move(id);
  return run([](MemoryStrategy& s, MemoryItem item) -> Task<Result<void>> { co_return co_await s.store(std::move(item)); }(
      s, std::move(item)));
}

TEST(ChainedMemory, ConcatenatesInOrderSharingOneBudget) {
  auto first = std::make_shared<Fixed>(std::vector<std::string>{"p", "q"}, 10);
  auto second = std::make_shared<Fixed>(std::vector<std::string>{"r"}, 5);
  ChainedMemoryStrategy chained({first, second});
  TokenBudget budget(100);

  auto chunks = retrieve(chained, budget);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(texts(*chunks), (std::vector<std::string>{"p", "q", "r"}));
  // first takes 10 of the 100, so second starts with 90 and its own 5 leave 85. Separate budgets
  // would show 100 here.
  EXPECT_EQ(second->seen_remaining, (std::vector<std::uint32_t>{90}));
  EXPECT_EQ(budget.remaining, 85u);
}

TEST(ChainedMemory, TheFirstRetrieveFailureEndsTheCallAndKeepsEarlierDebits) {
  auto first = std::make_shared<Fixed>(std::vector<std::string>{"p"}, 10);
  // Costs nothing, so the debit seen at the end can only come from first.
  auto second = std::make_shared<Fixed>(std::vector<std::string>{}, 0, AgentError::memory("down"));
  auto third = std::make_shared<Fixed>(std::vector<std::string>{"z"});
  ChainedMemoryStrategy chained({first, second, third});
  TokenBudget budget(100);

  auto chunks = retrieve(chained, budget);
  ASSERT_FALSE(chunks.has_value());
  EXPECT_EQ(chunks.error(), AgentError::memory("down"));
  EXPECT_EQ(third->retrieves, 0);
  // The 10 spent by first are not given back when second fails: 100 - 10 = 90.
  EXPECT_EQ(budget.remaining, 90u);
}

TEST(ChainedMemory, StoreGivesEveryStrategyTheItemUntilOneFails) {
  auto first = std::make_shared<Fixed>(std::vector<std::string>{});
  auto second = std::make_shared<Fixed>(std::vector<std::string>{}, 0, AgentError::memory("full"));
  auto third = std::make_shared<Fixed>(std::vector<std::string>{});
  ChainedMemoryStrategy chained({first, second, third});

  auto stored = store(chained, "m1");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), AgentError::memory("full"));
  // A failure does not undo earlier stores: first keeps the item although the whole call reports
  // an error.
  EXPECT_EQ(first->stored, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(second->stored, (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(third->stored.empty());
}

TEST(ChainedMemory, WithNoStrategiesRetrievesNothingAndStores) {
  ChainedMemoryStrategy chained({});
  TokenBudget budget(7);
  auto chunks = retrieve(chained, budget);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_TRUE(chunks->empty());
  // An empty chain is valid and charges nothing, so the budget still equals a fresh one of 7.
  EXPECT_EQ(budget, TokenBudget(7));
  EXPECT_TRUE(store(chained, "m").has_value());
}

}  // namespace
}  // namespace kelvo::strategy
