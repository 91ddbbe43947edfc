/*
 * Prices a persona at a quarter token per character, charges that to a budget and turns the result
 * into prompt text. render_persona ties the first steps together: estimate, debit, then copy the
 * fields beside the estimate. persona_prompt works from the rendered form alone and touches no
 * budget.
 */
#include "persona/render.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelvo::persona {
namespace {

// Caps before narrowing, since a bare cast would turn 4294967296 into 0.
std::uint32_t saturate(std::uint64_t n) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > kMax ? kMax : n);
}

// 8 characters give 2, 9 give 3 and 0 gives 0. Testing the remainder avoids adding 3 first, which
// could overflow.
std::uint64_t quarter_up(std::uint64_t chars) noexcept { return chars / 4 + (chars % 4 != 0 ? 1 : 0); }

}  // namespace

std::uint32_t whole_estimate(const PersonaValue& persona) noexcept {
  std::uint64_t chars = text::char_count(persona.identity);
  for (const TraitFragment& trait : persona.salient_traits) chars += text::char_count(trait.description);
  return saturate(quarter_up(chars));
}

// With an identity and one description of 5 characters each, this gives 2 + 2 = 4, while
// whole_estimate rounds 10 characters up to 3.
std::uint32_t piecewise_estimate(const PersonaValue& persona) noexcept {
  std::uint64_t total = quarter_up(text::char_count(persona.identity));
  for (const TraitFragment& trait : persona.salient_traits) total += quarter_up(text::char_count(trait.description));
  return saturate(total);
}

void debit_saturating(TokenBudget& budget, std::uint64_t n) noexcept {
  // The comparison uses all 64 bits before the cast, so a huge n empties the budget instead of
  // being truncated to a small debit.
  budget.remaining = n >= budget.remaining ? 0 : budget.remaining - static_cast<std::uint32_t>(n);
}

RenderedPersona rendered(PersonaValue persona, std::uint32_t estimated_tokens) {
  RenderedPersona out;
  out.identity = std::move(persona.identity);
  out.salient_traits = std::move(persona.salient_traits);
  out.style = std::move(persona.style);
  out.metadata = std::move(persona.metadata);
  out.estimated_tokens = estimated_tokens;
  return out;
}

PersonaValue value_of(const RenderedPersona& r) {
  // Initialises by position, so the order must match the member order of PersonaValue.
  return PersonaValue{r.identity, r.salient_traits, r.style, r.metadata};
}

RenderedPersona render_persona(const PersonaValue& persona, TokenBudget& budget) {
  const std::uint32_t estimate = whole_estimate(persona);
  // Only the debit is limited by what remains: with 10 left and an estimate of 12, the budget
  // drops to 0 and the result still reports 12.
  debit_saturating(budget, estimate);
  return rendered(persona, estimate);
}

std::string persona_prompt(const RenderedPersona& persona) {
  std::string out = persona.identity;
  // Adds a break only after existing text, so an empty identity leaves no blank first line.
  auto new_line = [&out] {
    if (!out.empty()) out += '\n';
  };
  if (!persona.salient_traits.empty()) {
    new_line();
    out += "Traits:";
    for (const TraitFragment& trait : persona.salient_traits) {
      out += fmt::format("\n- {}: {}", trait.label, trait.description);
    }
  }
  // Collected separately so that the heading appears only when something is set, as in "Style:
  // tone warm, verbosity 2".
  std::string style;
  auto add = [&style](std::string_view name, const std::string& value) {
    if (!style.empty()) style += ", ";
    style += fmt::format("{} {}", name, value);
  };
  if (persona.style.tone) add("tone", *persona.style.tone);
  if (persona.style.register_) add("register", *persona.style.register_);
  if (persona.style.verbosity) add("verbosity", std::to_string(*persona.style.verbosity));
  if (!style.empty()) {
    new_line();
    out += "Style: " + style;
  }
  return out;
}

}  // namespace kelvo::persona
