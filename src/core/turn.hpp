#pragma once
// The outcome of one agent turn.
#include <optional>
#include <string>
#include <vector>

#include "core/tool_call.hpp"
#include "core/usage.hpp"

namespace kelvo {

struct TurnResult {
  // The text of the last model response of the turn.
  std::string text;
  // The sum of the usages of all model responses of the turn.
  TokenUsage usage;
  // The finish reason of the last model response.
  std::optional<FinishReason> finish_reason;
  // Every tool call any model response of the turn asked for, in order.
  std::vector<ParsedToolCall> tool_calls;

  friend bool operator==(const TurnResult&, const TurnResult&) = default;
};

}  // namespace kelvo
