#pragma once
// Python objects registered in the guest registry as the strategies an agent consults,
// built by the `*_strategy_from_factory` functions of the strategy submodule.
//
// Beside the guest strategy adapters (strategy_adapters.hpp), which serve the same
// interfaces, these read results leniently (a non-array result is an empty list, elements
// without their required members are skipped, a missing skill priority reads as 0), pass
// only {"remaining": n} as the budget, and fail with Internal errors naming the strategy
// ("tool strategy select: {e}"). A target that neither has the method nor is callable is
// not refused up front: the method lookup fails with Python's AttributeError in the call
// text. A coroutine result is awaited; the awaiting step fails with "inspect coroutine: {e}"
// or "await: {e}". Results are read on the thread that ran the call, never on the caller's
// (iterating a result runs user code).
#include <optional>

#include "core/json.hpp"
#include "py/guest/registry.hpp"
#include "strategy/interfaces.hpp"
#include "strategy/policy.hpp"
#include "strategy/routing_strategy.hpp"

namespace kelvo::py::guest {

// Skips (nothing) an element that is not an object with a string "id"; "name" when a
// string else empty; "priority" when a non-negative integer (saturated to 255) else 0.
std::optional<strategy::SkillRef> skill_ref_from_json(const json::Value& element);
// Skips an element that is not an object with a string "source_id" and a "text" member;
// text when a string else empty; "score" when a number (as a 32-bit float) else 0;
// "estimated_tokens" when a non-negative integer (saturated to 32 bits) else 0.
std::optional<MemoryChunk> memory_chunk_from_json(const json::Value& element);

// select(ctx, budget) must yield an iterable of ToolRef: "tool strategy select: {e}",
// "tool strategy refs: {e}".
class FactoryToolStrategy final : public strategy::ToolStrategy {
 public:
  explicit FactoryToolStrategy(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<std::vector<strategy::ToolRef>>> select(const AgentContext& context, TokenBudget& budget) override;

 private:
  GuestTarget target_;
};

// applicable(ctx, budget): "skill strategy applicable: {e}", "skill strategy result: {e}".
class FactorySkillStrategy final : public strategy::SkillStrategy {
 public:
  explicit FactorySkillStrategy(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<std::vector<strategy::SkillRef>>> applicable(const AgentContext& context, TokenBudget& budget) override;

 private:
  GuestTarget target_;
};

// retrieve(ctx, budget): "memory strategy retrieve: {e}", "memory strategy result: {e}";
// store(item): "memory strategy store: {e}", its result unread.
class FactoryMemoryStrategy final : public strategy::MemoryStrategy {
 public:
  explicit FactoryMemoryStrategy(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<std::vector<MemoryChunk>>> retrieve(const AgentContext& context, TokenBudget& budget) override;
  Task<Result<void>> store(MemoryItem item) override;

 private:
  GuestTarget target_;
};

// route(ctx) must yield a RoutingTarget: "routing strategy: {e}", "routing strategy
// result: {e}".
class FactoryRoutingStrategy final : public strategy::RoutingStrategy {
 public:
  explicit FactoryRoutingStrategy(GuestTarget target) : target_(std::move(target)) {}
  Task<Result<strategy::RoutingTarget>> route(const AgentContext& context) override;

 private:
  GuestTarget target_;
};

// evaluate(policy, subject) is called while the caller waits and is not awaited (on the
// guest pool when the caller's thread may not run Python); it must return a PolicyDecision:
// "policy strategy: {e}".
class FactoryPolicyStrategy final : public strategy::PolicyStrategy {
 public:
  explicit FactoryPolicyStrategy(GuestTarget target) : target_(std::move(target)) {}
  Result<strategy::PolicyDecision> evaluate(const strategy::Policy& policy,
                                            std::optional<std::string_view> subject) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
