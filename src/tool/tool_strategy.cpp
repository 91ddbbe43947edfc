/*
 * Selects the tools to offer for a turn. Both strategies turn their choices into references
 * through tool_ref, which pairs a descriptor's id and name with a callable over the tool.
 */
#include "tool/tool_strategy.hpp"

#include "core/text.hpp"

namespace kelvo::tool {

strategy::ToolRef tool_ref(ToolPtr tool) {
  // The descriptor belongs to the tool, so it is read before the pointer is moved away. The tool
  // must not be null.
  const auto& descriptor = tool->descriptor();
  strategy::ToolRef ref{descriptor.id, descriptor.name, nullptr};
  ref.handle = as_callable(std::move(tool));
  return ref;
}

Task<Result<std::vector<strategy::ToolRef>>> StaticToolStrategy::select(const AgentContext&, TokenBudget&) {
  std::vector<strategy::ToolRef> refs;
  refs.reserve(tools_.size());
  for (const auto& tool : tools_) refs.push_back(tool_ref(tool));
  co_return refs;
}

Task<Result<std::vector<strategy::ToolRef>>> KeywordToolStrategy::select(const AgentContext& context, TokenBudget&) {
  // Lower-cased once here, since the same text is tested against every entry.
  const std::string lowered = text::to_lower(context.user);
  std::vector<strategy::ToolRef> refs;
  for (const auto& entry : entries_) {
    for (const auto& keyword : entry.keywords) {
      if (!text::contains_lowered(lowered, keyword)) continue;
      // A fresh copy per selection, so the strategy's own entries are never handed out.
      refs.push_back(tool_ref(std::make_shared<DescriptorOnlyTool>(entry.descriptor)));
      // One hit is enough: for "email me", the keywords "mail" and "email" still give a single
      // reference.
      break;
    }
  }
  co_return refs;
}

}  // namespace kelvo::tool
