/*
 * Each emphasis passes a persona to render_persona, which estimates its tokens and debits the
 * caller's budget. The tagging ones rewrite only the identity, and the audience one only drops or
 * reorders traits. The caller's persona is left as it was; the budget is the one argument written
 * to.
 */
#include "persona/emphasis.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persona/render.hpp"

namespace kelvo::persona {
namespace {

// Identity "Ada" with tag "mode" and word "balanced" becomes "Ada (mode: balanced)". The identity
// counts toward the estimate, so the 17 added characters are charged too.
PersonaValue tagged(const PersonaValue& persona, const char* tag, std::string_view word) {
  PersonaValue copy = persona;
  copy.identity = fmt::format("{} ({}: {})", persona.identity, tag, word);
  return copy;
}

}  // namespace

PersonaEmphasis::~PersonaEmphasis() = default;

Task<Result<RenderedPersona>> StaticEmphasis::emphasize(const PersonaValue& persona, const AgentContext&,
                                                        TokenBudget& budget) {
  co_return render_persona(persona, budget);
}

// Keywords match as substrings of the lowercased input, so "Debugging" counts as debug. The order
// of the tests decides mixed input: "an idea for this error" is analytical.
const char* TaskAdaptive::mode_for(const std::string& user) {
  const std::string text = text::to_lower(user);
  auto has = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("debug") || has("error")) return "analytical";
  if (has("brainstorm") || has("idea")) return "generative";
  return "balanced";
}

Task<Result<RenderedPersona>> TaskAdaptive::emphasize(const PersonaValue& persona, const AgentContext& context,
                                                      TokenBudget& budget) {
  co_return render_persona(tagged(persona, "mode", mode_for(context.user)), budget);
}

Task<Result<RenderedPersona>> AudienceAdaptive::emphasize(const PersonaValue& persona, const AgentContext& context,
                                                          TokenBudget& budget) {
  PersonaValue copy = persona;
  auto& traits = copy.salient_traits;
  if (context.history.size() < 4) {
    // NaN weights compare false both ways; ranking them below every number keeps the
    // comparison a strict weak order.
    auto key = [](float w) { return w != w ? -std::numeric_limits<float>::infinity() : w; };
    // Weights 0.2, 0.9, NaN, 0.5 become 0.9, 0.5, 0.2, NaN, and the resize then drops the NaN.
    // Stability means that among equal weights the earlier trait survives the cut.
    std::stable_sort(traits.begin(), traits.end(),
                     [&key](const TraitFragment& a, const TraitFragment& b) { return key(a.weight) > key(b.weight); });
    if (traits.size() > 3) traits.resize(3);
  } else {
    // Written as a negated >= because each comparison with NaN is false: this form erases NaN,
    // while weight < 0.5f would keep it. The list may end up empty.
    std::erase_if(traits, [](const TraitFragment& t) { return !(t.weight >= 0.5f); });
  }
  co_return render_persona(copy, budget);
}

Task<Result<RenderedPersona>> GoalConditioned::emphasize(const PersonaValue& persona, const AgentContext&,
                                                         TokenBudget& budget) {
  co_return render_persona(tagged(persona, "goal", goal_), budget);
}

// Both bounds are strict, so exactly 0.7f is alert and exactly 0.3f is playful.
const char* MoodState::mood_for(float pressure) noexcept {
  if (pressure > 0.7f) return "focused";
  if (pressure > 0.3f) return "alert";
  return "playful";
}

Task<Result<RenderedPersona>> MoodState::emphasize(const PersonaValue& persona, const AgentContext&,
                                                   TokenBudget& budget) {
  co_return render_persona(tagged(persona, "mood", mood_for(pressure_)), budget);
}

}  // namespace kelvo::persona
