#pragma once
// The context every strategy and tool of an agent turn receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace kelvo {

// Role of a conversation message, in ordinal order.
enum class Role : std::uint8_t {
  System,
  User,
  Assistant,
  Tool,
};

// "system", "user", "assistant", "tool".
std::string_view role_name(Role role) noexcept;

struct HistoryMessage {
  Role role = Role::User;
  std::string content;

  friend bool operator==(const HistoryMessage&, const HistoryMessage&) = default;
};

struct AgentContext {
  AgentId agent_id;
  std::optional<TeamId> team_id;
  std::optional<OrgId> org_id;
  // The user input of the current turn.
  std::string user;
  // Oldest first.
  std::vector<HistoryMessage> history;

  friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

// The form in which a context reaches a guest component:
// {"agent_id", "team_id" (when present), "org_id" (when present),
//  "turn": {"user", "history": [{"role", "content"}, ...]}}, roles by name.
json::Value to_guest_json(const AgentContext& context);

}  // namespace kelvo
