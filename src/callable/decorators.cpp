/*
 * Builds callables that add behaviour around others: each call is a coroutine that awaits a
 * wrapped callable and decides from its outcome what to do next. Retry and fallbacks pass copies
 * of the input and context, because a later attempt may need them again, while timeout and config
 * call once and move them in. An error whose interrupts() is true ends retry and fallbacks at
 * once. The constructors read the wrapped label before moving the pointer, which relies on label_
 * being the first member declared.
 */
#include "callable/decorators.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "runtime/time.hpp"

namespace kelvo::callable {
namespace {

using std::chrono::steady_clock;

// Splits into whole seconds and leftover nanoseconds, so 1500 becomes 1 and 500'000'000. The
// remainder is at most 999 ms, so the nanoseconds fit in 32 bits.
std::string format_ms(std::uint64_t ms) {
  return text::duration_debug(ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000));
}

}  // namespace

std::uint64_t next_backoff_ms(std::uint64_t current_ms, const RetrySettings& settings) noexcept {
  const float product = static_cast<float>(current_ms) * settings.backoff_multiplier;
  std::uint64_t next;
  // Converting a NaN or out-of-range float to an integer is undefined, so those cases are settled
  // before the cast below.
  if (std::isnan(product) || product <= 0.0f) {
    next = 0;
  } else if (product >= 18446744073709551616.0f) {  // 2^64
    next = std::numeric_limits<std::uint64_t>::max();
  } else {
    next = static_cast<std::uint64_t>(product);
  }
  // With the default settings the waits grow 50, 100, 200 and so on up to 3200, then 6400 is cut
  // to 5000.
  return std::min(next, settings.max_backoff_ms);
}

// ---- retry ----------------------------------------------------------------------------

RetryCallable::RetryCallable(CallablePtr inner, RetrySettings settings)
    : label_(fmt::format("retry({})", inner->label())), settings_(settings), inner_(std::move(inner)) {}

Task<Result<json::Value>> RetryCallable::call(json::Value input, CallContext ctx) {
  std::uint64_t delay_ms = settings_.initial_backoff_ms;
  for (std::uint32_t attempt = 0; attempt < settings_.max_attempts; ++attempt) {
    auto outcome = co_await inner_->call(input, ctx);
    if (outcome) co_return outcome;
    // With three attempts, attempt 2 returns here without sleeping.
    if (attempt + 1 == settings_.max_attempts || outcome.error().interrupts()) co_return outcome;
    co_await runtime::sleep(runtime::saturating_ms(delay_ms));
    // The cap applies from the second wait on; the first sleeps initial_backoff_ms as given, even
    // if that is larger.
    delay_ms = next_backoff_ms(delay_ms, settings_);
  }
  // Reached only when max_attempts is 0, since otherwise the last attempt returns inside the loop.
  co_return AgentError::internal("retry exhausted with no error");
}

// ---- timeout --------------------------------------------------------------------------

TimeoutCallable::TimeoutCallable(CallablePtr inner, std::uint64_t timeout_ms)
    : label_(fmt::format("timeout({})", inner->label())), timeout_ms_(timeout_ms), inner_(std::move(inner)) {}

Task<Result<json::Value>> TimeoutCallable::call(json::Value input, CallContext ctx) {
  // The inner call is started before the timer, so one that ends without waiting wins even
  // against a deadline that has already passed.
  auto outcome = co_await runtime::timeout(runtime::saturating_ms(timeout_ms_), inner_->call(std::move(input), std::move(ctx)));
  if (!outcome) co_return AgentError::internal(fmt::format("timed out after {}", format_ms(timeout_ms_)));
  // Two results are nested: the outer one tells whether the deadline passed, and the inner one,
  // success or error, is handed on as it is.
  co_return std::move(*outcome);
}

// ---- fallbacks ------------------------------------------------------------------------

FallbacksCallable::FallbacksCallable(CallablePtr primary, std::vector<CallablePtr> alternates)
    : label_(fmt::format("fallback({})", primary->label())), primary_(std::move(primary)), alternates_(std::move(alternates)) {}

Task<Result<json::Value>> FallbacksCallable::call(json::Value input, CallContext ctx) {
  auto first = co_await primary_->call(input, ctx);
  if (first || first.error().interrupts()) co_return first;
  std::optional<AgentError> last;
  for (const auto& alternate : alternates_) {
    auto outcome = co_await alternate->call(input, ctx);
    if (outcome || outcome.error().interrupts()) co_return outcome;
    last = std::move(outcome.error());
  }
  // Empty only when there were no alternates, as each failed one overwrites it.
  if (last) co_return std::move(*last);
  co_return AgentError::internal("fallbacks exhausted");
}

// ---- run configuration ----------------------------------------------------------------

ConfigCallable::ConfigCallable(CallablePtr inner, RunConfig config)
    : label_(config.run_name ? *config.run_name : fmt::format("config({})", inner->label())),
      config_(std::move(config)),
      inner_(std::move(inner)) {}

Task<Result<json::Value>> ConfigCallable::call(json::Value input, CallContext ctx) {
  // The context is this call's own copy, so the caller's trace stays as it was; with nested
  // configs the outer entries come first.
  if (config_.run_name) ctx.trace.push_back("run:" + *config_.run_name);
  for (const auto& tag : config_.tags) ctx.trace.push_back("tag:" + tag);
  co_return co_await inner_->call(std::move(input), std::move(ctx));
}

// ---- constructors ---------------------------------------------------------------------

CallablePtr with_retry(CallablePtr inner, RetrySettings settings) {
  return std::make_shared<RetryCallable>(std::move(inner), settings);
}

CallablePtr with_timeout(CallablePtr inner, std::uint64_t timeout_ms) {
  return std::make_shared<TimeoutCallable>(std::move(inner), timeout_ms);
}

CallablePtr with_fallbacks(CallablePtr primary, std::vector<CallablePtr> alternates) {
  return std::make_shared<FallbacksCallable>(std::move(primary), std::move(alternates));
}

CallablePtr with_config(CallablePtr inner, RunConfig config) {
  return std::make_shared<ConfigCallable>(std::move(inner), std::move(config));
}

}  // namespace kelvo::callable
