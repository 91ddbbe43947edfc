#pragma once
// The adapter for OpenAI Codex (`codex`): its command lines, AGENTS.md (persona, project
// memory and the skills written out in full, Codex having no skill registry of its own) and
// .codex/config.toml with the MCP servers.
#include <string>

#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli::codex {

class CodexAdapter final : public VendorAdapter {
 public:
  VendorKind kind() const override { return VendorKind::Codex; }
  std::string_view display_name() const override { return "OpenAI Codex"; }
  CliCommand headless_command(const CliRequest& request, const std::filesystem::path& workdir) const override;
  CliCommand interactive_command(const CliRequest& request, const std::filesystem::path& workdir) const override;
  std::unique_ptr<EventMapper> event_mapper() const override;
  Task<VendorResult<void>> project_workspace(ConceptProjection project, std::filesystem::path workdir) const override;
  Task<bool> locate() const override;
};

std::string render_agents_md(const ConceptProjection& project);
// The text of .codex/config.toml: one [mcp_servers.<name>] table per server, in order.
std::string render_config_toml(const ConceptProjection& project);
// A TOML basic string: quoted, with \\, \", \t, \r, \n, \0 and \u{hex} escapes.
std::string toml_quote(std::string_view text);

}  // namespace kelvo::coding_cli::codex
