/*
 * Checks how narrow() combines a parent policy with a child's, and how AllowList and
 * PolicyDecision answer and compare. The rule behind many of the cases is that an unrestricted
 * list and a list without names are opposites: the first permits everything, the second nothing.
 * The allow-list and cap rules run through tables of parent, child and expected result, each row
 * applied to two policy fields at once.
 */
#include "strategy/policy.hpp"

#include <gtest/gtest.h>

namespace kelvo::strategy {
namespace {

using Names = std::vector<std::string>;

// Only the toolset list is set; the other fields keep the defaults of Policy.
Policy with_toolsets(AllowList toolsets) {
  Policy p;
  p.allowed_toolsets = std::move(toolsets);
  return p;
}

TEST(PolicyNarrow, AllowListsNeverGrantMoreThanEitherSide) {
  struct Case {
    const char* what;
    AllowList parent, child, expected;
  };
  // In the first row the child's list is filtered by the parent's: "b" stays, "c" goes, the second
  // "b" stays. The parent's "a" is not added, because the child never asked for it.
  const Case cases[] = {
      {"child keeps what the parent grants, in its order with its duplicates", AllowList::only({"a", "b"}),
       AllowList::only({"b", "c", "b"}), AllowList::only({"b", "b"})},
      {"an unrestricted child inherits the parent's list", AllowList::only({"a", "b"}), AllowList::any(),
       AllowList::only({"a", "b"})},
      {"an unrestricted parent leaves the child's list", AllowList::any(), AllowList::only({"x"}), AllowList::only({"x"})},
      {"a parent granting nothing grants nothing", AllowList::only({}), AllowList::only({"x"}), AllowList::only({})},
      {"a child asking for nothing gets nothing", AllowList::only({"a"}), AllowList::only({}), AllowList::only({})},
      {"disjoint lists leave nothing, not everything", AllowList::only({"a"}), AllowList::only({"x"}),
       AllowList::only({})},
      {"both unrestricted stay unrestricted", AllowList::any(), AllowList::any(), AllowList::any()},
      {"names compare as exact text", AllowList::only({"A"}), AllowList::only({"a", "A"}), AllowList::only({"A"})},
  };
  for (const Case& c : cases) {
    Policy parent = with_toolsets(c.parent);
    // Models get the same lists as toolsets, so each row proves the rule for both fields.
    parent.allowed_models = c.parent;
    Policy child = with_toolsets(c.child);
    child.allowed_models = c.child;
    Policy out = narrow(parent, child);
    EXPECT_EQ(out.allowed_toolsets, c.expected) << c.what;
    EXPECT_EQ(out.allowed_models, c.expected) << c.what;
  }
}

TEST(PolicyNarrow, AnEmptyIntersectionStaysEmptyThroughFurtherLevels) {
  // Organisation → department → team: the department's grant shares nothing with the
  // organisation's, so the team below it must not get the organisation's grant back.
  Policy org = with_toolsets(AllowList::only({"billing"}));
  Policy dept = with_toolsets(AllowList::only({"search"}));
  Policy team;  // sets no list of its own
  // The inner call leaves an empty list, and the team, having no list, inherits it. If empty
  // counted as unset, the team would become unrestricted.
  Policy resolved = narrow(narrow(org, dept), team);
  EXPECT_EQ(resolved.allowed_toolsets, AllowList::only({}));
  EXPECT_FALSE(resolved.allowed_toolsets.permits("billing"));
  EXPECT_FALSE(resolved.allowed_toolsets.permits("search"));
}

TEST(PolicyNarrow, CapsTakeTheSmallerOfWhatIsSet) {
  struct Case {
    std::optional<std::uint64_t> parent, child, expected;
  };
  // An absent value means no cap, whereas zero is a real cap: the last row gives 0, not the 5 that
  // would result if zero counted as unset.
  for (const Case& c : {Case{1000, 4000, 1000}, Case{4000, 1000, 1000}, Case{std::nullopt, 4000, 4000},
                        Case{100, std::nullopt, 100}, Case{std::nullopt, std::nullopt, std::nullopt},
                        Case{0, 5, 0}}) {
    Policy parent, child;
    parent.max_money_micro_usd_per_call = c.parent;
    child.max_money_micro_usd_per_call = c.child;
    // Token caps are 32-bit and money caps 64-bit; the table's values fit both, so the casts lose
    // nothing.
    if (c.parent) parent.max_tokens_per_call = static_cast<std::uint32_t>(*c.parent);
    if (c.child) child.max_tokens_per_call = static_cast<std::uint32_t>(*c.child);
    Policy out = narrow(parent, child);
    EXPECT_EQ(out.max_money_micro_usd_per_call, c.expected);
    std::optional<std::uint32_t> tokens;
    if (c.expected) tokens = static_cast<std::uint32_t>(*c.expected);
    EXPECT_EQ(out.max_tokens_per_call, tokens);
  }
}

TEST(PolicyNarrow, LeavesItsArgumentsUnchanged) {
  // The child is stricter in two ways, a shorter list and a token cap, so narrowing the parent in
  // place would show up in the comparison.
  Policy parent = with_toolsets(AllowList::only({"a", "b"}));
  Policy child = with_toolsets(AllowList::only({"b"}));
  child.max_tokens_per_call = 10;
  Policy parent_before = parent, child_before = child;
  (void)narrow(parent, child);
  EXPECT_EQ(parent, parent_before);
  EXPECT_EQ(child, child_before);
}

TEST(AllowList, PermitsEverythingOnlyWhenUnrestricted) {
  EXPECT_TRUE(AllowList::any().permits("anything"));
  // An unrestricted list has no names either, so an empty names() does not mean that nothing is
  // permitted; ask permits() instead.
  EXPECT_TRUE(AllowList::any().names().empty());
  EXPECT_FALSE(AllowList::only({}).permits("anything"));
  EXPECT_TRUE(AllowList::only({"a"}).permits("a"));
  EXPECT_FALSE(AllowList::only({"a"}).permits("b"));
  EXPECT_NE(AllowList::any(), AllowList::only({}));
}

TEST(PolicyDecision, CarriesItsKindAndReason) {
  EXPECT_EQ(PolicyDecision::allow().kind_name(), "allow");
  EXPECT_FALSE(PolicyDecision::allow().reason.has_value());
  PolicyDecision deny = PolicyDecision::deny("over budget");
  EXPECT_EQ(deny.kind_name(), "deny");
  EXPECT_EQ(deny.reason, "over budget");
  EXPECT_EQ(deny, PolicyDecision::deny("over budget"));
  // Equality covers the reason too, so two denials for different reasons differ.
  EXPECT_NE(deny, PolicyDecision::deny("other"));
}

}  // namespace
}  // namespace kelvo::strategy
