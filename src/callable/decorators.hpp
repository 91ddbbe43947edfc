#pragma once
// Decorators that wrap one callable into another: retry, timeout, fallbacks and run
// configuration. Labels nest (retry(timeout(x))); none of the constructors can fail and none
// validates or clamps what it is given.
//
// A decorator never rewrites an error it passes on. Its own failures are Internal errors:
// "retry exhausted with no error", "timed out after {duration}", "fallbacks exhausted".
// Retry and timeout use the runtime's timer, so they are called inside a runtime.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "callable/callable.hpp"

namespace kelvo::callable {

struct RetrySettings {
  std::uint32_t max_attempts = 3;
  std::uint64_t initial_backoff_ms = 50;
  float backoff_multiplier = 2.0f;
  std::uint64_t max_backoff_ms = 5000;
};

// The wait after `current_ms`: current × multiplier in 32-bit floating point, truncated
// toward zero to whole milliseconds (negative and NaN products give 0, products beyond the
// u64 range the largest value), then capped at the maximum backoff. No jitter.
std::uint64_t next_backoff_ms(std::uint64_t current_ms, const RetrySettings& settings) noexcept;

class RetryCallable final : public Callable {
 public:
  RetryCallable(CallablePtr inner, RetrySettings settings);
  // Up to max_attempts calls of the inner callable, each with fresh copies of the input and
  // the context, sleeping the backoff between a failed attempt and the next (never before the
  // first nor after the last). Every error kind is retried; the last attempt's error is
  // returned as it is.
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }
  const RetrySettings& settings() const noexcept { return settings_; }

 private:
  std::string label_;
  RetrySettings settings_;
  CallablePtr inner_;
};

class TimeoutCallable final : public Callable {
 public:
  TimeoutCallable(CallablePtr inner, std::uint64_t timeout_ms);
  // The inner call's own outcome when it ends first; otherwise the inner call is cancelled
  // and the call fails with "timed out after {timeout}" (e.g. 1.5s, 250ms, 0ns).
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }
  std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }

 private:
  std::string label_;
  std::uint64_t timeout_ms_;
  CallablePtr inner_;
};

class FallbacksCallable final : public Callable {
 public:
  FallbacksCallable(CallablePtr primary, std::vector<CallablePtr> alternates);
  // The primary, then each alternate in order, each with its own copies of the input and the
  // context; the first success wins. The primary's error is never reported: when everything
  // fails the last alternate's error is, and with no alternates "fallbacks exhausted".
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  CallablePtr primary_;
  std::vector<CallablePtr> alternates_;
};

struct RunConfig {
  std::optional<std::string> run_name;
  std::vector<std::string> tags;
  // Kept with the callable; no call reads it.
  json::Value metadata = json::Value::object();
};

class ConfigCallable final : public Callable {
 public:
  ConfigCallable(CallablePtr inner, RunConfig config);
  // Appends "run:{name}" (when a run name is set, even an empty one) and then "tag:{tag}" for
  // each tag to the context's trace, and calls the inner callable with it.
  Task<Result<json::Value>> call(json::Value input, CallContext ctx) override;
  const std::string& label() const override { return label_; }
  const RunConfig& config() const noexcept { return config_; }

 private:
  std::string label_;
  RunConfig config_;
  CallablePtr inner_;
};

// "retry({inner})"
CallablePtr with_retry(CallablePtr inner, RetrySettings settings = {});
// "timeout({inner})"
CallablePtr with_timeout(CallablePtr inner, std::uint64_t timeout_ms);
// "fallback({primary})"; the alternates do not appear in the label.
CallablePtr with_fallbacks(CallablePtr primary, std::vector<CallablePtr> alternates);
// The run name itself when one is set (also an empty one), else "config({inner})".
CallablePtr with_config(CallablePtr inner, RunConfig config = {});

}  // namespace kelvo::callable
