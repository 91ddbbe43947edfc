#pragma once
// Python objects registered under "persona" and "persona_reconciler" as native persona
// strategies and reconcilers (the handles of the `persona` submodule).
//
// Both go through the one guest-call path. A strategy's resolve may answer a
// RenderedPersona or a dict ({"identity", "estimated_tokens"}); a reconciler's reconcile a
// PersonaValue or a dict ({"identity"}). Failures of either are reported as internal errors
// naming the step, never turned into an empty persona.
#include <memory>

#include "persona/strategies.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class FactoryPersonaStrategy final : public persona::PersonaStrategy {
 public:
  explicit FactoryPersonaStrategy(GuestTarget target) : target_(std::move(target)) {}
  // Calls resolve(ctx dict, {"remaining": n}); on success the budget is debited by the
  // estimate (stopping at 0).
  Task<Result<persona::RenderedPersona>> resolve(const AgentContext& context, TokenBudget& budget) override;

 private:
  GuestTarget target_;
};

class FactoryPersonaReconciler final : public persona::PersonaReconciler {
 public:
  explicit FactoryPersonaReconciler(GuestTarget target) : target_(std::move(target)) {}
  // Calls reconcile([(RenderedPersona, weight), ...]).
  Task<Result<persona::PersonaValue>> reconcile(std::vector<persona::WeightedPersona> layers) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
