#pragma once
// The skill curator: changes to an agent's skills as files.
//
//   skills/.proposed/<skill>/SKILL.md   a staged proposal (at most one per skill)
//   skills/<skill>/SKILL.md             the live skill
//   skills/<skill>/.history/<ms>.md     earlier live versions, trimmed to a limit
//
// A proposal is written to the staging folder, then rejected or promoted onto the live file;
// promotion keeps the replaced version in the skill's history, from which the live skill can
// be reverted. Plain functions, nothing cached; callers that share an agent serialise their
// calls. Backups made in the same millisecond both survive (<ms>_0001.md sorts after
// <ms>.md). Skill ids (and the agent id) must be plain names, refused with
// HostError::Curator otherwise.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

struct SkillProposal {
  std::string agent_id;  // carried only
  std::string skill_id;
  std::string name;
  std::string body;
  std::vector<std::string> keywords;
  std::vector<std::string> tool_overlay;
  std::uint8_t priority = 5;
  std::optional<std::string> rationale;
  std::optional<double> success_rate;  // carried only

  // The SKILL.md text: front matter (name, priority, keywords, tool_overlay, rationale; the
  // lists and rationale only when present) written by the YAML emitter, so a value that
  // YAML would read differently is quoted, then the body ending in one newline. Values
  // holding control characters are refused (HostError::Curator), and the front matter is
  // read back to make sure it gives exactly these values.
  Result<std::string> to_markdown() const;
};

Result<std::filesystem::path> write_proposal(const AgentPaths& paths, const SkillProposal& proposal);
Result<std::vector<std::string>> list_proposals(const AgentPaths& paths);
// True when a proposal folder was removed.
Result<bool> reject_proposal(const AgentPaths& paths, std::string_view skill_id);
// Backs up the live file (if any), trims the history to `history_limit`, writes the proposal
// as the live file; returns its path. The staged proposal stays.
Result<std::filesystem::path> promote_proposal(const AgentPaths& paths, const SkillProposal& proposal,
                                               std::uint64_t history_limit);
// Every entry of the skill's .history, sorted (oldest first).
Result<std::vector<std::filesystem::path>> list_history(const AgentPaths& paths, std::string_view skill_id);
// Copies the newest history entry over the live file; none without history.
Result<std::optional<std::filesystem::path>> revert_skill(const AgentPaths& paths, std::string_view skill_id);

}  // namespace kelvo::host
