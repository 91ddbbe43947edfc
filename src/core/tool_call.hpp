#pragma once
// One tool call as a model response asked for it.
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo {

struct ParsedToolCall {
  std::string id;
  // The tool's name.
  std::string name;
  // The arguments exactly as the model produced them: JSON text, or empty.
  std::string arguments_raw;

  // Empty or all-white-space text (any Unicode White_Space) is JSON null. Otherwise the whole
  // text, untrimmed, is read as one strict JSON value, so white space other than the four
  // ASCII blanks around it is a parse error. A parse error is the Tool error
  // "tool args parse: {reader message} at line L column C".
  Result<json::Value> arguments() const;

  friend bool operator==(const ParsedToolCall&, const ParsedToolCall&) = default;
};

}  // namespace kelvo
