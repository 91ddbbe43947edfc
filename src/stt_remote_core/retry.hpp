#pragma once
// Repeating a batch request while its failure is worth repeating.
//
//   auto transcript = co_await retry_with_backoff(config.retry, [&]() {
//     return one_attempt(client, url, body);   // a fresh request from its own copies
//   });
//
// Transient failures are Transport, RateLimited and Backend with a status from 500 to 599.
// Between attempts the routine waits the rate limit's retry_after_ms unchanged, or
// min(initial × multiplier^(n−1), max) milliseconds, and emits one debug record (target
// kRetryTarget, message "stt retry: transient error, backing off", fields attempt, backoff_ms,
// error). The last attempt's error comes back unchanged; with max_attempts 0 no attempt is
// made and the result is Internal "retry: exhausted with no last error". Cancelling the
// returned task drops the pending attempt or pause.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_remote_core {

struct RetryPolicy {
  std::uint64_t initial_backoff_ms = 250;
  std::uint64_t max_backoff_ms = 8000;
  std::uint32_t max_attempts = 3;
  float backoff_multiplier = 2.0f;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

inline constexpr std::string_view kRetryTarget = "kelvo_agents_stt_remote_core::retry_";
inline constexpr std::string_view kRetryMessage = "stt retry: transient error, backing off";

bool is_transient(const stt_core::SttError& error) noexcept;
// The computed pause after failed attempt `attempt` (1-based) for errors other than a rate
// limit: in double precision, NaN giving the ceiling, cut to whole milliseconds with
// saturation.
std::uint64_t backoff_ms(const RetryPolicy& policy, std::uint32_t attempt) noexcept;
// The pause after `error` ended attempt `attempt`.
std::uint64_t pause_ms(const RetryPolicy& policy, std::uint32_t attempt, const stt_core::SttError& error) noexcept;

namespace detail {
void log_backoff(std::uint32_t attempt, std::uint64_t backoff, const stt_core::SttError& error);
stt_core::SttError exhausted();
}  // namespace detail

// `attempt` is called once per attempt and returns a Task<SttResult<T>>.
template <class Factory>
auto retry_with_backoff(RetryPolicy policy, Factory attempt) -> std::invoke_result_t<Factory&> {
  using Out = typename std::invoke_result_t<Factory&>::value_type;
  std::optional<stt_core::SttError> last;
  for (std::uint32_t n = 1; n <= policy.max_attempts; ++n) {
    auto pending = attempt();
    Out outcome = co_await std::move(pending);
    if (outcome) co_return outcome;
    stt_core::SttError error = std::move(outcome).error();
    if (!is_transient(error) || n == policy.max_attempts) co_return Out(boost::system::in_place_error, std::move(error));
    const std::uint64_t pause = pause_ms(policy, n, error);
    detail::log_backoff(n, pause, error);
    last = std::move(error);
    if (pause > 0) co_await runtime::sleep(runtime::saturating_ms(pause));
  }
  if (last) co_return Out(boost::system::in_place_error, std::move(*last));
  co_return Out(boost::system::in_place_error, detail::exhausted());
}

}  // namespace kelvo::stt_remote_core
