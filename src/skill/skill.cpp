/*
 * Turns held skills into the references an agent turn works with. One strategy reports its whole
 * list, the other keeps the skills whose keywords match the user's text and ranks them. Both build
 * their results through skill_ref, so instruction fragments, tool overlays and memory bindings
 * stay behind in the held list.
 */
#include "skill/skill.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "skill/skill_strategy.hpp"

namespace kelvo::skill {

strategy::SkillRef skill_ref(const Skill& skill) { return strategy::SkillRef{skill.id.value(), skill.name, skill.priority}; }

Task<Result<std::vector<strategy::SkillRef>>> StaticSkillStrategy::applicable(const AgentContext&, TokenBudget&) {
  std::vector<strategy::SkillRef> refs;
  refs.reserve(skills_.size());
  for (const Skill& s : skills_) refs.push_back(skill_ref(s));
  co_return refs;
}

Task<Result<std::vector<strategy::SkillRef>>> KeywordSkillStrategy::applicable(const AgentContext& context,
                                                                              TokenBudget&) {
  const std::string text = text::to_lower(context.user);
  std::vector<strategy::SkillRef> refs;
  for (const Skill& s : skills_) {
    bool hit = std::any_of(s.keywords.begin(), s.keywords.end(),
                           [&](const std::string& k) { return text::contains_lowered(text, k); });
    if (hit) refs.push_back(skill_ref(s));
  }
  // Priorities 5, 9, 5 in held order come out as 9 and then the two fives, still in held order.
  std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.priority > b.priority; });
  co_return refs;
}

}  // namespace kelvo::skill
