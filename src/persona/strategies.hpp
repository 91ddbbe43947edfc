#pragma once
// The native persona strategies (static, Jungian archetype, composite) and the
// reconciliation that merges the layers of a composite into one persona.
//
// Strategies keep no mutable state: one handle may serve any number of turns at once, each
// resolve working on the budget it was given.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persona/persona.hpp"

namespace kelvo::persona {

enum class Archetype : std::uint8_t {
  Sage,
  Caregiver,
  Explorer,
  Hero,
  Magician,
  Outlaw,
  Lover,
  Jester,
  Everyman,
  Innocent,
  Ruler,
  Creator,
};
inline constexpr std::size_t kArchetypeCount = 12;

// "Sage", "Caregiver", ... exactly as chosen from Python.
std::string_view archetype_name(Archetype a) noexcept;
// By exact, case-sensitive display name.
std::optional<Archetype> parse_archetype(std::string_view name) noexcept;

using PersonaStrategyPtr = std::shared_ptr<PersonaStrategy>;

// A fixed identity whose "{name}" placeholders are filled from the template variables.
class StaticPersonaStrategy final : public PersonaStrategy {
 public:
  StaticPersonaStrategy(std::string identity_template, PersonaMetadata metadata,
                        std::map<std::string, std::string> variables = {});
  // The identity template with framework "static" metadata and no variables.
  static std::shared_ptr<StaticPersonaStrategy> from_identity(std::string identity);

  // The filled identity, no traits, the empty style, the metadata; charged its estimate.
  Task<Result<RenderedPersona>> resolve(const AgentContext& context, TokenBudget& budget) override;

  // Every "{name}" of every variable replaced by its value, one variable after another.
  std::string identity() const;

 private:
  std::string template_;
  PersonaMetadata metadata_;
  std::map<std::string, std::string> variables_;
};

// "Archetype: {name}[ with {shadow} shadow] (individuation={:.2})", framework "jungian".
class JungianArchetypeStrategy final : public PersonaStrategy {
 public:
  JungianArchetypeStrategy(Archetype archetype, std::optional<Archetype> shadow = std::nullopt,
                           float individuation = 0.5f)
      : archetype_(archetype), shadow_(shadow), individuation_(individuation) {}

  Task<Result<RenderedPersona>> resolve(const AgentContext& context, TokenBudget& budget) override;

  std::string identity() const;
  float individuation() const noexcept { return individuation_; }

 private:
  Archetype archetype_;
  std::optional<Archetype> shadow_;
  float individuation_;
};

using WeightedPersona = std::pair<RenderedPersona, float>;

// Merges the layers of a composite. A reconciler backed by outside code may fail; the
// composite then fails with that error instead of presenting an empty persona as if it
// had reconciled.
class PersonaReconciler {
 public:
  virtual ~PersonaReconciler();
  virtual Task<Result<PersonaValue>> reconcile(std::vector<WeightedPersona> layers) = 0;
};

using PersonaReconcilerPtr = std::shared_ptr<PersonaReconciler>;

// One "[{share:.0}%] {identity}" line per layer joined by " + ", the traits re-weighted by
// the layer's share of the total weight, the empty style and framework "composite" or
// "composite({first layer framework})". Never fails; zero total weight gives non-finite
// shares, printed as the float formatter prints them.
class WeightedAverageReconciler final : public PersonaReconciler {
 public:
  Task<Result<PersonaValue>> reconcile(std::vector<WeightedPersona> layers) override;
  static PersonaValue merge(const std::vector<WeightedPersona>& layers);
};

struct PersonaLayer {
  PersonaStrategyPtr strategy;
  float weight = 1.0f;
};

// Asks its layers one after another, each on an equal share of the remaining budget, charges
// what they used, reconciles them and reports the piecewise estimate of the result.
class CompositePersonaStrategy final : public PersonaStrategy {
 public:
  explicit CompositePersonaStrategy(std::vector<PersonaLayer> layers,
                                    PersonaReconcilerPtr reconciler = std::make_shared<WeightedAverageReconciler>())
      : layers_(std::move(layers)), reconciler_(std::move(reconciler)) {}

  // A failing layer or reconciler fails the resolve unchanged and leaves `budget` as it was.
  Task<Result<RenderedPersona>> resolve(const AgentContext& context, TokenBudget& budget) override;

 private:
  std::vector<PersonaLayer> layers_;
  PersonaReconcilerPtr reconciler_;
};

}  // namespace kelvo::persona
