#pragma once
// Agent definitions and their loading. An agent is a folder agents/<id> under the host root:
// agent.yaml (required), SOUL.md, RULES.md, MEMORY.md, USER.md, skills/ and hooks/.
// AgentLoader::parse reads the folder into an AgentDefinition (what the files say);
// AgentLoader::load resolves it into the LoadedAgent an agent runs with (model, budgets,
// skill set, rules, memory facts, user profile, persona). Loading reads files only and
// caches nothing: each call reads the folder again.
//
//   AgentLoader loader(*HostConfig::load(root));
//   auto agent = loader.load("ada");   // HostError::AgentNotFound when there is no folder
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/semver.hpp"
#include "host/config.hpp"
#include "host/error.hpp"
#include "host/hook_definition.hpp"
#include "host/markdown.hpp"
#include "host/paths.hpp"
#include "host/skill_file.hpp"
#include "persona/persona.hpp"
#include "skill/skill.hpp"

namespace kelvo::host {

struct AgentDefinition {
  AgentPaths paths;
  MarkdownDoc soul, rules, memory, user;
  std::vector<SkillDefinition> skills;
  std::vector<HookDefinition> hooks;
  json::Value spec_yaml = json::Value::object();  // string-keyed entries of agent.yaml

  // Read from spec_yaml on every call; a missing key or a value of another kind gives the
  // default. Integers above a field's range saturate at its maximum instead of wrapping.
  std::string agent_id() const;            // `id`, else the folder name
  std::optional<std::string> model() const;  // `model`
  std::uint32_t max_iterations() const;    // 8
  std::uint32_t token_budget() const;      // 8000
  std::uint64_t time_budget_ms() const;    // 60000
  double money_budget_usd() const;         // 1.0; any number
  std::string skillset_id() const;         // agent_id() + "-skills"
  std::string skillset_version() const;    // the text as written, default "0.1.0"
  // skillset_version() parsed; text that is not a semantic version gives 0.1.0.
  semver::Version parsed_skillset_version() const;
};

struct LoadedAgent {
  AgentDefinition definition;
  std::string agent_id;
  std::string model;
  std::uint32_t max_iterations = 8;
  std::uint32_t token_budget = 8000;
  std::uint64_t time_budget_ms = 60000;
  double money_budget_usd = 1.0;
  skill::SkillSet skillset;
  std::vector<std::string> rules;
  std::vector<std::string> memory_facts;
  std::string user_profile;
  std::optional<persona::PersonaValue> persona;

  std::size_t skill_count() const noexcept { return skillset.skills.size(); }
  std::vector<std::string> skill_ids() const;
  std::optional<std::string> persona_identity() const;
  std::optional<std::string> persona_tone() const;
};

// The persona SOUL.md gives, from its front matter: none when the document is empty.
std::optional<persona::PersonaValue> persona_from_soul(const MarkdownDoc& soul, std::string_view agent_id);

class AgentLoader {
 public:
  explicit AgentLoader(HostConfig config) : config_(std::move(config)) {}

  const HostConfig& config() const noexcept { return config_; }
  std::vector<std::string> agent_ids() const { return config_.paths.list_agent_ids(); }
  // The id must be a plain name (AgentSpec error otherwise).
  Result<AgentDefinition> parse(std::string_view agent_id) const;
  Result<LoadedAgent> load(std::string_view agent_id) const;
  // Resolution of a definition already read (model, budgets, skills, persona, bullets).
  Result<LoadedAgent> resolve(AgentDefinition definition) const;

 private:
  HostConfig config_;
};

}  // namespace kelvo::host
