/*
 * Turns token counts and finish reasons into text, and reads a finish reason back from its name.
 */
#include "core/usage.hpp"

#include <array>

#include <fmt/format.h>

namespace kelvo {

std::string TokenUsage::debug() const {
  return fmt::format("TokenUsage {{ input_tokens: {}, output_tokens: {}, reasoning_tokens: {}, cached_tokens: {} }}",
                     input_tokens, output_tokens, reasoning_tokens, cached_tokens);
}

namespace {
// The order must match the FinishReason ordinals, since both lookups cast between index and enum
// value; a new reason needs its name at the same position.
constexpr std::array<std::string_view, 5> kFinishReasonNames = {"stop", "length", "tool_calls", "content_filter",
                                                                "error"};
}

std::string_view finish_reason_name(FinishReason reason) noexcept {
  const auto index = static_cast<std::size_t>(reason);
  // A value beyond the table reads as "error".
  return index < kFinishReasonNames.size() ? kFinishReasonNames[index] : "error";
}

std::optional<FinishReason> parse_finish_reason(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kFinishReasonNames.size(); ++i) {
    if (kFinishReasonNames[i] == name) return static_cast<FinishReason>(i);
  }
  return std::nullopt;
}

}  // namespace kelvo
