#pragma once
// The two native skill strategies. Both hold a fixed list, ignore the budget, never fail and
// never wait, so one strategy serves any number of turns at once.
#include <vector>

#include "skill/skill.hpp"
#include "strategy/interfaces.hpp"

namespace kelvo::skill {

// Every skill, in the held order.
class StaticSkillStrategy final : public strategy::SkillStrategy {
 public:
  explicit StaticSkillStrategy(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  Task<Result<std::vector<strategy::SkillRef>>> applicable(const AgentContext& context, TokenBudget& budget) override;
  const std::vector<Skill>& skills() const noexcept { return skills_; }

 private:
  std::vector<Skill> skills_;
};

// The skills of which some keyword occurs in the user's text (both sides lower-cased with
// the full Unicode mapping, plain substring test: an empty keyword always occurs, a skill
// without keywords never does), highest priority first; equal priorities keep the held
// order.
class KeywordSkillStrategy final : public strategy::SkillStrategy {
 public:
  explicit KeywordSkillStrategy(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  Task<Result<std::vector<strategy::SkillRef>>> applicable(const AgentContext& context, TokenBudget& budget) override;
  const std::vector<Skill>& skills() const noexcept { return skills_; }

 private:
  std::vector<Skill> skills_;
};

}  // namespace kelvo::skill
