#pragma once
// Skill files: agents/<id>/skills/<skill>/SKILL.md, YAML front matter (name, priority,
// keywords, tool_overlay, memory_namespace) over a Markdown body that is the skill's
// instruction fragment. Folders whose names begin with a dot (the curator's staging and
// history folders) are not skills.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

struct SkillDefinition {
  std::string id;  // the folder's name
  std::string name;
  std::string instruction_fragment;  // the body as read, not trimmed
  std::uint8_t priority = 5;
  std::vector<std::string> keywords;
  std::vector<std::string> tool_overlay;
  std::vector<std::string> memory_namespace;
  std::optional<std::filesystem::path> source_path;

  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

struct SkillValidationReport {
  std::string skill_id;
  std::filesystem::path path;  // the folder's SKILL.md, whether or not it exists
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  bool ok() const noexcept { return errors.empty(); }
};

// The skills of a skills folder in folder-name order; folders without SKILL.md are skipped.
Result<std::vector<SkillDefinition>> read_skills(const std::filesystem::path& skills_dir);

// Creates skills/<skill_id>/SKILL.md from the template; refuses to replace anything there.
Result<std::filesystem::path> scaffold_skill(const AgentPaths& paths, std::string_view skill_id,
                                             std::string_view name, std::uint8_t priority = 5,
                                             const std::vector<std::string>& keywords = {});

// One report per skill folder: a missing SKILL.md or one that does not read is an error; no
// front matter and an empty body are warnings.
Result<std::vector<SkillValidationReport>> validate_skills(const AgentPaths& paths);

// The skills with a keyword occurring in the message (both lower-cased), highest priority
// first, equal priorities by id.
std::vector<SkillDefinition> select_skills_for(const std::vector<SkillDefinition>& skills,
                                               std::string_view user_message);

}  // namespace kelvo::host
