#include "core/tool_call.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelvo {

Result<json::Value> ParsedToolCall::arguments() const {
  // Models often send no arguments at all for tools without parameters.
  if (text::trim(arguments_raw).empty()) return json::Value(nullptr);
  auto parsed = json::parse(arguments_raw);
  if (!parsed) return AgentError::tool(fmt::format("tool args parse: {}", parsed.error().to_string()));
  return std::move(*parsed);
}

}  // namespace kelvo
