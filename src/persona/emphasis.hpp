#pragma once
// Emphases: adjust a persona to the current turn (a mode, a goal, a mood, or traits trimmed
// for the audience) and then render it with render_persona.
//
// Each works on its own copy of the persona and holds only state fixed at construction, so
// one emphasis may serve any number of turns at once. None fails and none waits.
#include <memory>
#include <string>

#include "persona/persona.hpp"

namespace kelvo::persona {

class PersonaEmphasis {
 public:
  virtual ~PersonaEmphasis();
  virtual Task<Result<RenderedPersona>> emphasize(const PersonaValue& persona, const AgentContext& context,
                                                  TokenBudget& budget) = 0;
};

using PersonaEmphasisPtr = std::shared_ptr<PersonaEmphasis>;

// The persona unchanged.
class StaticEmphasis final : public PersonaEmphasis {
 public:
  Task<Result<RenderedPersona>> emphasize(const PersonaValue& persona, const AgentContext& context,
                                          TokenBudget& budget) override;
};

// "{identity} (mode: analytical|generative|balanced)" from keywords of the user's input.
class TaskAdaptive final : public PersonaEmphasis {
 public:
  Task<Result<RenderedPersona>> emphasize(const PersonaValue& persona, const AgentContext& context,
                                          TokenBudget& budget) override;
  // "analytical" for debug/error, else "generative" for brainstorm/idea, else "balanced".
  static const char* mode_for(const std::string& user);
};

// Fewer than 4 history messages: the 3 heaviest traits (stable); otherwise the traits of
// weight 0.5 or more, in their order (NaN dropped).
class AudienceAdaptive final : public PersonaEmphasis {
 public:
  Task<Result<RenderedPersona>> emphasize(const PersonaValue& persona, const AgentContext& context,
                                          TokenBudget& budget) override;
};

// "{identity} (goal: {current_goal})".
class GoalConditioned final : public PersonaEmphasis {
 public:
  explicit GoalConditioned(std::string current_goal) : goal_(std::move(current_goal)) {}
  Task<Result<RenderedPersona>> emphasize(const PersonaValue& persona, const AgentContext& context,
                                          TokenBudget& budget) override;

 private:
  std::string goal_;
};

// "{identity} (mood: focused|alert|playful)": above 0.7 focused, above 0.3 alert, else
// (and NaN) playful.
class MoodState final : public PersonaEmphasis {
 public:
  explicit MoodState(float pressure = 0.0f) : pressure_(pressure) {}
  Task<Result<RenderedPersona>> emphasize(const PersonaValue& persona, const AgentContext& context,
                                          TokenBudget& budget) override;
  static const char* mood_for(float pressure) noexcept;

 private:
  float pressure_;
};

}  // namespace kelvo::persona
