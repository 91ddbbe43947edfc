#pragma once
// The adapter for Claude Code (`claude`): its command lines and the files it reads in its
// working directory: CLAUDE.md, one .claude/skills/<id>/SKILL.md per skill, .mcp.json for
// the MCP servers and .claude/settings.local.json for the permission policy.
#include <string>

#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli::claude {

class ClaudeAdapter final : public VendorAdapter {
 public:
  VendorKind kind() const override { return VendorKind::Claude; }
  std::string_view display_name() const override { return "Claude Code"; }
  CliCommand headless_command(const CliRequest& request, const std::filesystem::path& workdir) const override;
  CliCommand interactive_command(const CliRequest& request, const std::filesystem::path& workdir) const override;
  std::unique_ptr<EventMapper> event_mapper() const override;
  Task<VendorResult<void>> project_workspace(ConceptProjection project, std::filesystem::path workdir) const override;
  Task<bool> locate() const override;
};

// The text of CLAUDE.md.
std::string render_claude_md(const ConceptProjection& project);
// The text of one skill's SKILL.md.
std::string render_skill_md(const SkillSnapshot& skill);
// A skill's one-line description: the first line of its fragment, trimmed, cut to at most
// 120 bytes (at a character boundary) with "…" appended when it was longer.
std::string skill_description(std::string_view instruction_fragment);

}  // namespace kelvo::coding_cli::claude
