/*
 * Tests two ways of choosing skills for a user's message: one names every held skill, the other
 * picks those with a keyword found in the text. The tests build skills with `make` and compare the
 * ids returned by `ids`, which drives the asynchronous call to its end on a local io_context.
 * `ids` also checks on each call that the token budget is unchanged.
 */
#include "skill/skill_strategy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kelvo::skill {
namespace {

Skill make(std::string id, std::uint8_t priority, std::vector<std::string> keywords = {}) {
  Skill s;
  s.id = SkillId(id);
  s.name = "name-" + id;
  s.priority = priority;
  s.keywords = std::move(keywords);
  return s;
}

std::vector<std::string> ids(strategy::SkillStrategy& strategy, std::string user) {
  AgentContext ctx;
  ctx.user = std::move(user);
  TokenBudget budget(10);
  boost::asio::io_context io;
  // The lambda takes parameters instead of captures because it is gone before io.run() executes
  // the body. The references stay valid, as their targets live until this function returns.
  auto future = boost::asio::co_spawn(
      io,
      [](strategy::SkillStrategy& s, const AgentContext& c, TokenBudget& b) -> Task<Result<std::vector<strategy::SkillRef>>> {
        co_return co_await s.applicable(c, b);
      }(strategy, ctx, budget),
      boost::asio::use_future);
  // Must come before future.get(): nothing else runs the io_context, so get() would block forever.
  io.run();
  auto refs = future.get();
  EXPECT_TRUE(refs.has_value());
  EXPECT_EQ(budget.remaining, 10u) << "the budget is not touched";
  std::vector<std::string> out;
  for (const auto& r : *refs) out.push_back(r.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(StaticSkills, NamesEverySkillInTheHeldOrder) {
  StaticSkillStrategy s({make("A", 1), make("B", 9)});
  EXPECT_EQ(ids(s, ""), (Ids{"A", "B"}));
  EXPECT_EQ(ids(s, "whatever"), (Ids{"A", "B"}));
  StaticSkillStrategy none({});
  EXPECT_EQ(ids(none, "x"), Ids{});
}

TEST(StaticSkills, ReportsIdNameAndPriority) {
  Skill s = make("s1", 200);
  EXPECT_EQ(skill_ref(s), (strategy::SkillRef{"s1", "name-s1", 200}));
}

TEST(KeywordSkills, MatchesCaseInsensitiveSubstrings) {
  struct Case {
    std::vector<std::string> keywords;
    const char* user;
    bool selected;
  };
  // The keyword must occur in the text, not the reverse, so "deplo" does not match "Deploy". Case
  // folding reaches beyond ASCII, as the Greek pair shows, and a skill without keywords is not
  // selected.
  for (const Case& c : {Case{{"Deploy"}, "please redeploy now", true}, Case{{"Deploy"}, "deplo", false},
                        Case{{"Refund"}, "I WANT A REFUND", true}, Case{{"cat"}, "concatenate", true},
                        Case{{"ΣΟΦΙΑ"}, "σοφια", true}, Case{{}, "anything at all", false},
                        Case{{"nope", ""}, "anything", true}, Case{{""}, "", true}}) {
    KeywordSkillStrategy s({make("k", 5, c.keywords)});
    EXPECT_EQ(ids(s, c.user), c.selected ? Ids{"k"} : Ids{}) << c.user;
  }
}

TEST(KeywordSkills, SortsByPriorityHighestFirstKeepingTheHeldOrderOnTies) {
  // W has the highest priority but no matching keyword, so it is left out. Y leads with 7; X and Z
  // tie at 5 and keep their held order.
  KeywordSkillStrategy s({make("X", 5, {"sql"}), make("Y", 7, {"query"}), make("Z", 5, {"sql"}), make("W", 9, {"none"})});
  EXPECT_EQ(ids(s, "SQL query please"), (Ids{"Y", "X", "Z"}));
}

TEST(KeywordSkills, ComparesPrioritiesAsUnsigned) {
  // Read as signed bytes, 200 and 255 would be -56 and -1 and would sort below 100.
  KeywordSkillStrategy s({make("low", 100, {"go"}), make("high", 200, {"go"}), make("top", 255, {"go"})});
  EXPECT_EQ(ids(s, "go"), (Ids{"top", "high", "low"}));
}

}  // namespace
}  // namespace kelvo::skill
