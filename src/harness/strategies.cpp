#include "harness/strategies.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/format.hpp"

namespace kelvo::harness {

LoopStrategy::~LoopStrategy() = default;
TerminationStrategy::~TerminationStrategy() = default;

Verdict IterationCapTermination::verdict(const HarnessState& state) const {
  return state.iteration >= cap_ ? Verdict::stop("iteration_cap") : Verdict::keep_going();
}

Task<Result<Verdict>> IterationCapTermination::should_terminate(const HarnessState& state) {
  co_return verdict(state);
}

boost::system::result<std::optional<std::uint64_t>, std::string> iteration_cap_from_key(std::string_view key) {
  using R = boost::system::result<std::optional<std::uint64_t>, std::string>;
  constexpr std::string_view kPrefix = "iteration_cap";
  if (!key.starts_with(kPrefix)) return std::optional<std::uint64_t>();
  if (key.size() == kPrefix.size()) return std::optional<std::uint64_t>(kDefaultIterationCap);
  if (key[kPrefix.size()] != ':') {
    return R(boost::system::in_place_error,
             fmt::format("unrecognized termination key {}; expected \"iteration_cap\" or \"iteration_cap:<N>\"", key));
  }
  std::string_view rest = key.substr(kPrefix.size() + 1);
  auto cap = text::parse_int<std::uint64_t>(rest);
  if (!cap) {
    return R(boost::system::in_place_error,
             fmt::format("iteration_cap requires an integer N (got {}): {}", rest, cap.error().message()));
  }
  return std::optional<std::uint64_t>(*cap);
}

Task<Result<StepOutcome>> CallableLoopStrategy::step(const HarnessState& state) {
  callable::CallContext ctx;
  ctx.tokens = TokenBudget(state.remaining_tokens);
  ctx.time = TimeBudget(callable::CallContext::kDefaultTimeMs);
  ctx.money = MoneyBudget::from_micro(callable::CallContext::kDefaultMoneyMicroUsd);
  constexpr std::uint64_t kMaxIterations = std::numeric_limits<std::uint32_t>::max();
  ctx.iterations = IterationBudget(static_cast<std::uint32_t>(std::min(state.iteration, kMaxIterations)));
  json::Value input = state.working_memory;
  Result<json::Value> out = co_await callable_->call(std::move(input), std::move(ctx));
  if (!out) co_return out.error();
  json::Value& v = *out;
  if (v.is_object()) {
    if (auto done = v.find("done"); done != v.end()) co_return StepOutcome(DoneStep{*done, "callable_done"});
  }
  co_return StepOutcome(ContinueStep{std::move(v), "callable_step"});
}

}  // namespace kelvo::harness
