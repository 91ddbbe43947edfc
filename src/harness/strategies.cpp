/*
 * Supplies the native strategies: a stop rule that depends only on the iteration count, and a step
 * that delegates to a callable and judges its result by whether it holds "done".
 */
#include "harness/strategies.hpp"

#include <algorithm>
#include <limits>


namespace kelvo::harness {

LoopStrategy::~LoopStrategy() = default;
TerminationStrategy::~TerminationStrategy() = default;

Verdict IterationCapTermination::verdict(const HarnessState& state) const {
  return state.iteration >= cap_ ? Verdict::stop("iteration_cap") : Verdict::keep_going();
}

Task<Result<Verdict>> IterationCapTermination::should_terminate(const HarnessState& state) {
  co_return verdict(state);
}

Task<Result<StepOutcome>> CallableLoopStrategy::step(const HarnessState& state) {
  callable::CallContext ctx;
  ctx.tokens = TokenBudget(state.remaining_tokens);
  ctx.time = TimeBudget(callable::CallContext::kDefaultTimeMs);
  ctx.money = MoneyBudget::from_micro(callable::CallContext::kDefaultMoneyMicroUsd);
  constexpr std::uint64_t kMaxIterations = std::numeric_limits<std::uint32_t>::max();
  // Clamped before the cast, which would otherwise wrap: iteration 4294967301 would turn into 5.
  ctx.iterations = IterationBudget(static_cast<std::uint32_t>(std::min(state.iteration, kMaxIterations)));
  // The state is lent as const, so the callable is given a copy it can consume.
  json::Value input = state.working_memory;
  Result<json::Value> out = co_await callable_->call(std::move(input), std::move(ctx));
  if (!out) co_return out.error();
  json::Value& v = *out;
  if (v.is_object()) {
    // Even a null under "done" finishes the run; other members of the object are dropped.
    if (auto done = v.find("done"); done != v.end()) co_return StepOutcome(DoneStep{*done, "callable_done"});
  }
  co_return StepOutcome(ContinueStep{std::move(v), "callable_step"});
}

}  // namespace kelvo::harness
