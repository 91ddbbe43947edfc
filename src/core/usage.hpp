#pragma once
// What one model call used and why it ended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;

  // input + output in 32-bit arithmetic (wrapping); reasoning and cached tokens are part of
  // those counts already and are not added again.
  std::uint32_t total_tokens() const noexcept {
    return static_cast<std::uint32_t>(input_tokens + output_tokens);
  }

  // Field by field, wrapping at 2^32 like the counters it sums.
  TokenUsage& operator+=(const TokenUsage& other) noexcept {
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    reasoning_tokens += other.reasoning_tokens;
    cached_tokens += other.cached_tokens;
    return *this;
  }
  friend TokenUsage operator+(TokenUsage a, const TokenUsage& b) noexcept { return a += b; }

  // "TokenUsage { input_tokens: 1, output_tokens: 2, reasoning_tokens: 0, cached_tokens: 0 }"
  std::string debug() const;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// In ordinal order.
enum class FinishReason : std::uint8_t {
  Stop,
  Length,
  ToolCalls,
  ContentFilter,
  Error,
};

// "stop", "length", "tool_calls", "content_filter", "error".
std::string_view finish_reason_name(FinishReason reason) noexcept;
// Exactly one of the five names, case-sensitive; anything else gives nothing.
std::optional<FinishReason> parse_finish_reason(std::string_view name) noexcept;

}  // namespace kelvo
