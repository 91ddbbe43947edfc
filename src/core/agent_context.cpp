/*
 * Builds the JSON form of an agent turn's context, with role_name supplying the role text of each
 * history message.
 */
#include "core/agent_context.hpp"

namespace kelvo {

std::string_view role_name(Role role) noexcept {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // Reached only by a value cast from outside the four enumerators.
  return "user";
}

json::Value to_guest_json(const AgentContext& context) {
  json::Value history = json::Value::array();
  for (const auto& message : context.history) {
    history.push_back({{"role", std::string(role_name(message.role))}, {"content", message.content}});
  }
  json::Value out = json::Value::object();
  out["agent_id"] = context.agent_id.value();
  // An absent id leaves its key out instead of writing null.
  if (context.team_id) out["team_id"] = context.team_id->value();
  if (context.org_id) out["org_id"] = context.org_id->value();
  out["turn"] = {{"user", context.user}, {"history", std::move(history)}};
  return out;
}

}  // namespace kelvo
