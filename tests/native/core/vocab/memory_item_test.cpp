/*
 * Covers memory kinds, memory namespaces and the JSON form of an agent context given to guests.
 * Kinds must convert to names and back at fixed ordinals. A namespace pairs a scope with an id,
 * and both count in comparisons. The context test compares whole dumps, first without and then
 * with the optional team and org ids.
 */
#include "core/memory_item.hpp"

#include <gtest/gtest.h>

#include "core/agent_context.hpp"

namespace kelvo {
namespace {

TEST(MemoryKind, NamesRoundTripInOrdinalOrder) {
  const MemoryKind all[] = {MemoryKind::Episodic, MemoryKind::Semantic, MemoryKind::Working, MemoryKind::Scratchpad};
  const char* names[] = {"episodic", "semantic", "working", "scratchpad"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int>(all[i]), i);
    EXPECT_EQ(memory_kind_name(all[i]), names[i]);
    EXPECT_EQ(parse_memory_kind(names[i]), all[i]);
  }
  // Matching is exact: a different case, a trailing space or an empty string gives no kind instead
  // of a default.
  for (const char* bad : {"Working", "", "working ", "episode"}) EXPECT_FALSE(parse_memory_kind(bad)) << bad;
}

TEST(MemoryNamespace, ScopeIdAndDebugText) {
  struct Case {
    MemoryNamespace ns;
    std::size_t index;
    const char* scope;
    const char* debug;
  };
  // The index is the position of the scope's alternative: agent 0, team 1, org 2. Reordering them
  // would break these rows.
  const Case cases[] = {
      {MemoryNamespace::agent(AgentId("a1")), 0, "agent", R"(Agent(AgentId("a1")))"},
      {MemoryNamespace::team(TeamId("t\"1")), 1, "team", R"(Team(TeamId("t\"1")))"},
      {MemoryNamespace::org(OrgId("o1")), 2, "org", R"(Org(OrgId("o1")))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ns.scope().index(), c.index);
    EXPECT_EQ(c.ns.scope_name(), c.scope);
    EXPECT_EQ(c.ns.debug(), c.debug);
  }
  // id() returns the raw text, without the quoting and escaping that debug() adds.
  EXPECT_EQ(cases[1].ns.id(), "t\"1");
}

TEST(MemoryNamespace, EqualMeansSameScopeAndSameId) {
  EXPECT_EQ(MemoryNamespace::agent(AgentId("x")), MemoryNamespace::agent(AgentId("x")));
  // Same id text, different scope: the two must not be mixed up.
  EXPECT_FALSE(MemoryNamespace::agent(AgentId("x")) == MemoryNamespace::team(TeamId("x")));
  EXPECT_FALSE(MemoryNamespace::org(OrgId("x")) == MemoryNamespace::org(OrgId("y")));
}

TEST(AgentContext, GuestFormCarriesOptionalIdsOnlyWhenPresent) {
  AgentContext ctx;
  ctx.agent_id = AgentId("a1");
  ctx.user = "hello";
  // Uses all four roles to fix their lower-case names and to show that messages keep their order.
  ctx.history = {{Role::System, "s"}, {Role::User, "u"}, {Role::Assistant, "a"}, {Role::Tool, "t"}};
  EXPECT_EQ(to_guest_json(ctx).dump(),
            R"({"agent_id":"a1","turn":{"history":[{"content":"s","role":"system"},{"content":"u","role":"user"},)"
            R"({"content":"a","role":"assistant"},{"content":"t","role":"tool"}],"user":"hello"}})");

  // An empty history is still written as [], whereas absent team and org ids leave out their keys.
  ctx.history.clear();
  ctx.team_id = TeamId("t1");
  ctx.org_id = OrgId("o1");
  EXPECT_EQ(to_guest_json(ctx).dump(),
            R"({"agent_id":"a1","org_id":"o1","team_id":"t1","turn":{"history":[],"user":"hello"}})");
}

}  // namespace
}  // namespace kelvo
