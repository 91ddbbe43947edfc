#pragma once
// Token estimates of a persona and its plain rendering into a RenderedPersona.
//
// Only the identity and the trait descriptions count toward an estimate; labels, weights,
// the style and the metadata never do. Estimates are computed in 64 bits and saturate at
// the u32 maximum rather than wrapping, so a huge persona never reads as a cheap one.
#include <cstdint>

#include "core/budget.hpp"
#include "persona/persona.hpp"

namespace kelvo::persona {

// (characters of identity + characters of every description) / 4, rounded up.
std::uint32_t whole_estimate(const PersonaValue& persona) noexcept;
// Each piece (identity, then each description) rounded up on its own, then summed; never
// smaller than whole_estimate of the same persona.
std::uint32_t piecewise_estimate(const PersonaValue& persona) noexcept;

// Debits `budget.remaining` by n, stopping at 0; `reserved` is untouched.
void debit_saturating(TokenBudget& budget, std::uint64_t n) noexcept;

// The persona with its whole estimate, charged to `budget` (saturating). Never fails.
RenderedPersona render_persona(const PersonaValue& persona, TokenBudget& budget);

// A rendered persona made of `persona`'s fields and `estimated_tokens`.
RenderedPersona rendered(PersonaValue persona, std::uint32_t estimated_tokens);
// The persona fields of a rendered persona.
PersonaValue value_of(const RenderedPersona& rendered);

// The prompt text of a rendered persona: the identity, then "Traits:" with one
// "- {label}: {description}" line per trait, then a "Style:" line naming the tone, register
// and verbosity that are set. Empty parts are left out; an empty persona gives "".
std::string persona_prompt(const RenderedPersona& persona);

}  // namespace kelvo::persona
