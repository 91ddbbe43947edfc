/*
 * Checks how assemble() picks context fragments under a token budget and how RenderedContext joins
 * them. Fragments are considered from highest priority down, those that do not fit are skipped,
 * and the kept ones come out in input order. The budget is passed in and charged in place, so the
 * tests look at both the result and what remains.
 */
#include "core/fragment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

ContextFragment fragment(std::string text, std::uint8_t priority, std::uint32_t tokens) {
  return ContextFragment{std::move(text), "memory", tokens, priority};
}

std::vector<std::string> texts(const RenderedContext& context) {
  std::vector<std::string> out;
  for (const auto& f : context.fragments()) out.push_back(f.text);
  return out;
}

// The total is both the expected token sum of the result and the amount charged to the budget.
struct AssembleCase {
  const char* name;
  std::uint32_t remaining;
  std::vector<ContextFragment> fragments;
  std::vector<std::string> kept;  // texts, in output order
  std::uint32_t total;
};

TEST(Assemble, KeepsWhatFitsInInputOrderAndChargesTheBudget) {
  // In the 350-token row, p9 takes 100, p5 would need 400 in all and is skipped, then p1 brings
  // the total to 300. In the zero-estimate row y has the higher priority, yet the output is x, y:
  // priority decides selection, not position.
  const AssembleCase cases[] = {
      {"empty input", 100, {}, {}, 0},
      {"all fit exactly", 600, {fragment("a", 1, 100), fragment("b", 1, 200), fragment("c", 1, 300)},
       {"a", "b", "c"}, 600},
      {"priority walk skips a larger fragment and keeps a later smaller one",
       350,
       {fragment("p5", 5, 300), fragment("p9", 9, 100), fragment("p1", 1, 200)},
       {"p9", "p1"},
       300},
      {"kept fragments return to input order", 50,
       {fragment("A", 1, 30), fragment("B", 5, 40), fragment("C", 3, 10)}, {"B", "C"}, 50},
      {"an oversized important fragment gives way", 50, {fragment("A", 9, 60), fragment("B", 1, 20)}, {"B"}, 20},
      {"equal priority: the earlier one wins", 10, {fragment("first", 4, 8), fragment("second", 4, 8)}, {"first"},
       8},
      {"zero estimates fit a spent budget", 0, {fragment("x", 1, 0), fragment("y", 2, 0)}, {"x", "y"}, 0},
      {"a single fragment too large", 99, {fragment("big", 9, 100)}, {}, 0},
      // The sum wraps in 32 bits (to 8); it must be compared in 64.
      {"sum beyond 32 bits is not wrapped", 4'294'967'295u,
       {fragment("h1", 2, 2'147'483'652u), fragment("h2", 1, 2'147'483'652u)}, {"h1"}, 2'147'483'652u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh budget for each row, because assemble() reduces it.
    TokenBudget budget(c.remaining);
    const auto result = assemble(c.fragments, budget);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(texts(*result), c.kept);
    EXPECT_EQ(result->total_tokens(), c.total);
    EXPECT_EQ(budget.remaining, c.remaining - c.total);
  }
}

TEST(Assemble, LeavesReservedTokensAlone) {
  TokenBudget budget(100);
  // Moves 40 tokens out of remaining, leaving 60. b has the higher priority and takes 20; a would
  // bring the sum to 70 and is dropped, though both would fit in the full 100.
  ASSERT_TRUE(budget.reserve(40));
  const auto result = assemble({fragment("a", 1, 50), fragment("b", 2, 20)}, budget);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(texts(*result), (std::vector<std::string>{"b"}));
  // 100 - 40 reserved - 20 used = 40; the reservation itself is untouched.
  EXPECT_EQ(budget.remaining, 40u);
  EXPECT_EQ(budget.reserved, 40u);
}

TEST(Assemble, KeepsTheWholeFragmentRecords) {
  TokenBudget budget(10);
  const ContextFragment system{"prompt", "system", 3, 9};
  const auto result = assemble({system}, budget);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->fragments().size(), 1u);
  EXPECT_EQ(result->fragments()[0], system);
}

TEST(RenderedContext, JoinPutsTheSeparatorBetweenNeighboursOnly) {
  EXPECT_EQ(RenderedContext().join("\n\n"), "");
  EXPECT_EQ(RenderedContext({fragment("one", 1, 1)}, 1).join("\n\n"), "one");
  EXPECT_EQ(RenderedContext({fragment("one", 1, 1), fragment("two", 1, 1)}, 2).join("\n\n"), "one\n\ntwo");
  // An empty fragment still counts as a neighbour, so both separators appear.
  EXPECT_EQ(RenderedContext({fragment("a", 1, 1), fragment("", 1, 1), fragment("c", 1, 1)}, 3).join(","), "a,,c");
}

}  // namespace
}  // namespace kelvo
