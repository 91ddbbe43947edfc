#pragma once
// The two native tool strategies: every tool of a fixed list, or the tools whose keywords
// occur in the user's text.
#include <string>
#include <vector>

#include "strategy/interfaces.hpp"
#include "tool/tool.hpp"

namespace kelvo::tool {

// One ToolRef per tool, in list order, whatever the context and budget. Never fails.
class StaticToolStrategy final : public strategy::ToolStrategy {
 public:
  explicit StaticToolStrategy(std::vector<ToolPtr> tools) : tools_(std::move(tools)) {}
  Task<Result<std::vector<strategy::ToolRef>>> select(const AgentContext& context, TokenBudget& budget) override;
  const std::vector<ToolPtr>& tools() const noexcept { return tools_; }

 private:
  std::vector<ToolPtr> tools_;
};

struct KeywordEntry {
  ToolDescriptor descriptor;
  std::vector<std::string> keywords;
};

// The entries, in order, of which some keyword occurs in the user text, both sides
// lower-cased with the full Unicode mapping (plain substring test: no word boundaries; an
// empty keyword always occurs, an entry without keywords never does). Each selected entry
// is offered once, as a descriptor-only tool. The budget is ignored; never fails.
class KeywordToolStrategy final : public strategy::ToolStrategy {
 public:
  explicit KeywordToolStrategy(std::vector<KeywordEntry> entries) : entries_(std::move(entries)) {}
  Task<Result<std::vector<strategy::ToolRef>>> select(const AgentContext& context, TokenBudget& budget) override;
  const std::vector<KeywordEntry>& entries() const noexcept { return entries_; }

 private:
  std::vector<KeywordEntry> entries_;
};

// A ToolRef over `tool`: its descriptor's id and name, and the tool as a callable.
strategy::ToolRef tool_ref(ToolPtr tool);

}  // namespace kelvo::tool
