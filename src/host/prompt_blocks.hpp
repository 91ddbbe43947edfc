#pragma once
// What the host makes of a loaded agent as text: the one-line chat preview (the whole reply
// of a hosted agent, since the host calls no model) and the plain-text prompt blocks that
// build_system_prompt joins, one empty line between blocks:
//
//   identity: Ada          rules:              memory facts:        user profile:
//   tone: warm             - be brief          - likes tea          Grace
//   traits:
//     - calm (1.00)
#include <optional>
#include <string>
#include <string_view>

#include "host/agent_definition.hpp"

namespace kelvo::host {

// "[{identity or id} | model={} | rules:{} memory facts:{} skills:{} tone:{tone or neutral}]\nuser: {message}"
std::string render_chat_preview(const LoadedAgent& agent, std::string_view user_message);
std::optional<std::string> render_persona_block(const LoadedAgent& agent);
std::optional<std::string> render_rules_block(const LoadedAgent& agent);
std::optional<std::string> render_memory_block(const LoadedAgent& agent);
// The user profile trimmed; none when nothing is left.
std::optional<std::string> render_user_block(const LoadedAgent& agent);
std::string build_system_prompt(const LoadedAgent& agent);

}  // namespace kelvo::host
