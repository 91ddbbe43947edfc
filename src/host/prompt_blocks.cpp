/*
 * Renders a loaded agent as plain text, either as a short chat preview or as a system prompt built
 * from separate blocks. A block renderer returns nullopt when it has nothing to show, so
 * build_system_prompt can leave out the heading and spacing together.
 */
#include "host/prompt_blocks.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"

namespace kelvo::host {

namespace {

// The heading must bring its own line feed. "rules:\n" with the item "be brief" gives "rules:\n  -
// be brief\n".
std::optional<std::string> list_block(const char* heading, const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out = heading;
  for (const auto& item : items) fmt::format_to(std::back_inserter(out), "  - {}\n", item);
  return out;
}

}  // namespace

std::string render_chat_preview(const LoadedAgent& agent, std::string_view user_message) {
  const auto& p = agent.persona;
  std::string_view who = p ? std::string_view(p->identity) : std::string_view(agent.agent_id);
  // Both arms are made views on purpose: mixing a string with a bare literal would create a
  // temporary string and leave the view dangling.
  std::string_view tone = p && p->style.tone ? std::string_view(*p->style.tone) : std::string_view("neutral");
  return fmt::format("[{} | model={} | rules:{} memory facts:{} skills:{} tone:{}]\nuser: {}", who, agent.model,
                     agent.rules.size(), agent.memory_facts.size(), agent.skill_count(), tone, user_message);
}

std::optional<std::string> render_persona_block(const LoadedAgent& agent) {
  if (!agent.persona) return std::nullopt;
  const persona::PersonaValue& p = *agent.persona;
  // The identity line is written even when the identity is empty; tone, register and traits appear
  // only when present.
  std::string out = fmt::format("identity: {}\n", p.identity);
  if (p.style.tone) fmt::format_to(std::back_inserter(out), "tone: {}\n", *p.style.tone);
  if (p.style.register_) fmt::format_to(std::back_inserter(out), "register: {}\n", *p.style.register_);
  if (!p.salient_traits.empty()) {
    out += "traits:\n";
    for (const auto& t : p.salient_traits) {
      // Weights get two decimals, so 0.5 is shown as "(0.50)".
      fmt::format_to(std::back_inserter(out), "  - {} ({})\n", t.label, text::fixed_f32(t.weight, 2));
    }
  }
  return out;
}

std::optional<std::string> render_rules_block(const LoadedAgent& agent) { return list_block("rules:\n", agent.rules); }

std::optional<std::string> render_memory_block(const LoadedAgent& agent) {
  return list_block("memory facts:\n", agent.memory_facts);
}

std::optional<std::string> render_user_block(const LoadedAgent& agent) {
  std::string_view profile = text::trim(agent.user_profile);
  if (profile.empty()) return std::nullopt;
  return fmt::format("user profile:\n{}\n", profile);
}

std::string build_system_prompt(const LoadedAgent& agent) {
  std::string out;
  // Each block already ends with a line feed, so the one added here makes the empty line between
  // blocks. The user profile comes last and gets none. An agent with nothing to render gives an
  // empty string.
  for (auto block : {render_persona_block(agent), render_rules_block(agent), render_memory_block(agent)}) {
    if (block) out += *block + "\n";
  }
  if (auto user = render_user_block(agent)) out += *user;
  return out;
}

}  // namespace kelvo::host
