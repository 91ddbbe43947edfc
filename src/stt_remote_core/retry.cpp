/*
 * Decides whether a failed request is worth repeating and how long to wait first. While attempts
 * remain, retry_with_backoff asks is_transient and then pause_ms, which takes a rate limit's own
 * time or computes one with backoff_ms. That arithmetic stays in double until saturating_u64
 * converts it.
 */
#include "stt_remote_core/retry.hpp"

#include <cmath>
#include <limits>

namespace kelvo::stt_remote_core {

using stt_core::SttError;
using stt_core::SttErrorKind;

bool is_transient(const SttError& error) noexcept {
  switch (error.kind()) {
    // One comparison covers both ends: 499 wraps to 65535 and fails, 599 gives 99 and passes.
    case SttErrorKind::Backend: return static_cast<std::uint16_t>(error.status() - 500) < 100;
    case SttErrorKind::Transport:
    case SttErrorKind::RateLimited: return true;
    default: return false;
  }
}

namespace {
// Whole powers by repeated squaring, multiplying in the same order as the usual runtime helper.
double powi(double base, std::int32_t exp) {
  const bool recip = exp < 0;
  double r = 1.0;
  for (;;) {
    if (exp & 1) r *= base;
    // Division truncates toward zero, so negative exponents also end at 0; -3 multiplies in base,
    // then its square, and recip inverts the cube.
    exp /= 2;
    if (exp == 0) break;
    base *= base;
  }
  return recip ? 1.0 / r : r;
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  // The bound is 2^64, as converting a double that large is undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
}  // namespace

std::uint64_t backoff_ms(const RetryPolicy& policy, std::uint32_t attempt) noexcept {
  const double product = static_cast<double>(policy.initial_backoff_ms) *
                         powi(static_cast<double>(policy.backoff_multiplier), static_cast<std::int32_t>(attempt - 1));
  const double ceiling = static_cast<double>(policy.max_backoff_ms);
  // A comparison that ignores a NaN operand: a NaN product gives the ceiling.
  const double pause = std::isnan(product) ? ceiling : (product < ceiling ? product : ceiling);
  return saturating_u64(pause);
}

std::uint64_t pause_ms(const RetryPolicy& policy, std::uint32_t attempt, const SttError& error) noexcept {
  // max_backoff_ms does not cap this wait.
  if (error.kind() == SttErrorKind::RateLimited) return error.retry_after_ms();
  return backoff_ms(policy, attempt);
}

namespace detail {
void log_backoff(std::uint32_t attempt, std::uint64_t backoff, const SttError& error) {
  if (!log::enabled(log::Level::Debug, kRetryTarget)) return;
  log::debug(kRetryTarget, kRetryMessage, "attempt", attempt, "backoff_ms", backoff, "error", error.display());
}
SttError exhausted() { return SttError::internal("retry: exhausted with no last error"); }
}  // namespace detail

}  // namespace kelvo::stt_remote_core
