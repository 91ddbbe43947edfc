/*
 * Builds persona identity text, estimates its tokens and charges the caller's budget. The static
 * and Jungian strategies each format a string and pass it to one helper that does the estimate,
 * the debit and the packing. The composite runs its layers in sequence on private budgets, hands
 * the weighted results to its reconciler and debits the caller only once the merge has succeeded.
 * The default merge keeps identities and traits in layer order, so reordering the layers changes
 * the text.
 */
#include "persona/strategies.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"
#include "persona/render.hpp"

namespace kelvo::persona {
namespace {

// Indexed by the enumerator's value, so the order must match Archetype: Hero is 3 and entry 3 is
// "Hero". Both name lookups read this table.
constexpr std::array<std::string_view, kArchetypeCount> kArchetypeNames = {
    "Sage", "Caregiver", "Explorer", "Hero", "Magician", "Outlaw",
    "Lover", "Jester",   "Everyman", "Innocent", "Ruler", "Creator"};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos forward, so the loop below would
  // not end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search goes on after the match in the source text and does not look at inserted text:
    // replacing "a" with "aa" in "ba" gives "baa" and stops.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// An identity-only persona charged its own estimate.
RenderedPersona identity_only(std::string identity, PersonaMetadata metadata, TokenBudget& budget) {
  const std::uint32_t estimate = text::estimate_tokens(identity);
  debit_saturating(budget, estimate);
  RenderedPersona out;
  out.identity = std::move(identity);
  out.metadata = std::move(metadata);
  out.estimated_tokens = estimate;
  return out;
}

PersonaMetadata framework_only(std::string framework) {
  PersonaMetadata m;
  m.framework = std::move(framework);
  return m;
}

}  // namespace

std::string_view archetype_name(Archetype a) noexcept {
  const auto i = static_cast<std::size_t>(a);
  return i < kArchetypeCount ? kArchetypeNames[i] : std::string_view();
}

std::optional<Archetype> parse_archetype(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kArchetypeCount; ++i) {
    if (kArchetypeNames[i] == name) return static_cast<Archetype>(i);
  }
  return std::nullopt;
}

PersonaReconciler::~PersonaReconciler() = default;

// ---- static ---------------------------------------------------------------------------

StaticPersonaStrategy::StaticPersonaStrategy(std::string identity_template, PersonaMetadata metadata,
                                             std::map<std::string, std::string> variables)
    : template_(std::move(identity_template)), metadata_(std::move(metadata)), variables_(std::move(variables)) {}

std::shared_ptr<StaticPersonaStrategy> StaticPersonaStrategy::from_identity(std::string identity) {
  return std::make_shared<StaticPersonaStrategy>(std::move(identity), framework_only("static"));
}

std::string StaticPersonaStrategy::identity() const {
  std::string identity = template_;
  // The map is walked in name order, so an inserted value can still be filled by a later name.
  // With a="{b}" and b="x", "{a}" ends as "x"; with b="{a}", "{b}" ends as "{a}" because a has had
  // its turn.
  for (const auto& [name, value] : variables_) replace_all(identity, "{" + name + "}", value);
  return identity;
}

Task<Result<RenderedPersona>> StaticPersonaStrategy::resolve(const AgentContext&, TokenBudget& budget) {
  co_return identity_only(identity(), metadata_, budget);
}

// ---- Jungian --------------------------------------------------------------------------

std::string JungianArchetypeStrategy::identity() const {
  std::string shadow;
  if (shadow_) shadow = fmt::format(" with {} shadow", archetype_name(*shadow_));
  return fmt::format("Archetype: {}{} (individuation={})", archetype_name(archetype_), shadow,
                     text::fixed_f32(individuation_, 2));
}

Task<Result<RenderedPersona>> JungianArchetypeStrategy::resolve(const AgentContext&, TokenBudget& budget) {
  co_return identity_only(identity(), framework_only("jungian"), budget);
}

// ---- reconciliation -------------------------------------------------------------------

PersonaValue WeightedAverageReconciler::merge(const std::vector<WeightedPersona>& layers) {
  PersonaValue out;
  if (layers.empty()) return out;
  float total = 0.0f;
  for (const auto& layer : layers) total += layer.second;
  std::string framework = "composite";
  std::vector<std::string> lines;
  lines.reserve(layers.size());
  for (const auto& [persona, weight] : layers) {
    // Weights 1 and 3 give ratios 0.25 and 0.75, printed as 25% and 75%; a trait of weight 0.8 in
    // the second layer becomes 0.6.
    const float ratio = weight / total;
    const float share = ratio * 100.0f;
    lines.push_back(fmt::format("[{}%] {}", text::fixed_f32(share, 0), persona.identity));
    for (const TraitFragment& trait : persona.salient_traits) {
      TraitFragment scaled = trait;
      scaled.weight = ratio * trait.weight;
      out.salient_traits.push_back(std::move(scaled));
    }
    // The plain "composite" label also marks that no layer has named a framework yet, so layers
    // "static" and "jungian" give "composite(static)".
    if (framework == "composite" && persona.metadata.framework) {
      framework = fmt::format("composite({})", *persona.metadata.framework);
    }
  }
  out.identity = fmt::format("{}", fmt::join(lines, " + "));
  out.metadata.framework = std::move(framework);
  return out;
}

Task<Result<PersonaValue>> WeightedAverageReconciler::reconcile(std::vector<WeightedPersona> layers) {
  co_return merge(layers);
}

// ---- composite ------------------------------------------------------------------------

Task<Result<RenderedPersona>> CompositePersonaStrategy::resolve(const AgentContext& context, TokenBudget& budget) {
  const auto n = static_cast<std::uint32_t>(layers_.size());
  // Returns before the division by n, with the budget untouched.
  if (n == 0) co_return RenderedPersona{};
  // Rounds down: 100 tokens over 3 layers gives 33 each. What one layer leaves unused is not
  // passed on to the next.
  const std::uint32_t share = budget.remaining / n;
  std::uint64_t consumed = 0;
  std::vector<WeightedPersona> gathered;
  gathered.reserve(layers_.size());
  for (const PersonaLayer& layer : layers_) {
    if (!layer.strategy) co_return AgentError::internal("composite persona layer has no strategy");
    TokenBudget own(share);
    auto resolving = layer.strategy->resolve(context, own);
    Result<RenderedPersona> r = co_await std::move(resolving);
    if (!r) co_return r.error();
    // A layer that leaves 20 of 33 counts as 13; one that ends with more than its share counts as
    // 0 instead of wrapping round.
    consumed += own.remaining < share ? share - own.remaining : 0;
    gathered.emplace_back(std::move(*r), layer.weight);
  }
  if (!reconciler_) co_return AgentError::internal("composite persona has no reconciler");
  auto reconciling = reconciler_->reconcile(std::move(gathered));
  Result<PersonaValue> merged = co_await std::move(reconciling);
  if (!merged) co_return merged.error();
  // Kept after the last failure exit. It charges what the layers used, which can differ from the
  // estimate of the merged text reported below.
  debit_saturating(budget, consumed);
  const std::uint32_t estimate = piecewise_estimate(*merged);
  co_return rendered(std::move(*merged), estimate);
}

}  // namespace kelvo::persona
