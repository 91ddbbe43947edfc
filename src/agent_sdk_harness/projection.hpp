#pragma once
// The configuration files a harness projects where its agent works, in the layout the agent
// SDK reads: skills under ".claude/skills/{id}/SKILL.md", slash commands under
// ".claude/commands/{name}.md", MCP servers in ".mcp.json", local settings in
// ".claude/settings.local.json". Texts are written verbatim; the JSON files are pretty
// printed with two spaces.
//
// Skill ids and command names become path components, so a name that is an absolute path or
// has a parent-directory component ("..") is refused: nothing is projected outside its
// folder. The two JSON files can carry environment values and request headers, so they are
// written readable by their owner only. Nothing is written through a symbolic link below the
// working directory.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "agent_sdk_core/mcp.hpp"
#include "agent_sdk_core/options.hpp"
#include "core/file.hpp"
#include "core/json.hpp"

namespace kelvo::agent_sdk {

struct ProjectedSkill {
  std::string id;  // names the skill's folder
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> allowed_tools;
  std::string body;
};

struct ProjectedCommand {
  std::string name;  // names the file
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::vector<std::string> allowed_tools;
  std::string body;
};

// Everything a projection writes; empty unless an embedding application fills it.
struct WorkspaceProjection {
  std::vector<ProjectedSkill> skills;
  std::vector<ProjectedCommand> commands;
  std::optional<json::Value> settings;
  std::map<std::string, McpServerConfig> mcp_servers;
};

struct ProjectedFile {
  std::string path;  // relative, forward slashes
  std::string contents;
  // Holds environment values or headers: created readable by its owner only.
  bool private_to_owner = false;
};

// Why a projection was refused: a skill id or command name that would leave its folder.
struct ProjectionRefused {
  std::string reason;
};
[[noreturn]] void throw_exception_from_error(const ProjectionRefused& e, const boost::source_location& loc);

// Skills in order, commands in order, then ".mcp.json" (when a server has a file form) and
// ".claude/settings.local.json" (when settings are set).
boost::system::result<std::vector<ProjectedFile>, ProjectionRefused> project_workspace_files(const WorkspaceProjection& p);

// Blocking: writes each file under `dir`, creating missing folders first; the first error
// stops (files written before it stay). `dir` is followed wherever it leads, but nothing below
// it is made or written through a symbolic link: a link in the way fails the step, naming the
// link, before anything is written through it.
std::optional<file::BelowError> write_files_under(const std::filesystem::path& dir,
                                                  const std::vector<ProjectedFile>& files);

// The one MCP tool a sandbox workspace offers the agent.
inline constexpr const char kSandboxToolName[] = "mcp__kelvo__run_in_sandbox";

// Points the options at the sandbox: its id, Bash, Write and Edit disallowed, the sandbox
// tool allowed (none of them listed twice).
void offer_workspace_sandbox(AgentSdkOptions& options, const std::string& sandbox_id);

}  // namespace kelvo::agent_sdk
