/*
 * Turns a workspace projection into files in two stages. First project_workspace_files renders
 * skills, commands, servers and settings to paths and texts in memory, checking skill ids and
 * command names before they become part of a path; then write_files_under puts such a list on
 * disk. The first stage touches no file, so a refusal leaves the directory as it was. Separately,
 * offer_workspace_sandbox edits an agent's options so that it works through the sandbox tool.
 */
#include "agent_sdk_harness/projection.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvo::agent_sdk {

namespace {

// A name stays inside its folder when it is not absolute and no component of it is "..".
bool stays_inside(std::string_view name) {
  if (!name.empty() && name.front() == '/') return false;
  std::size_t start = 0;
  // Checks one component per turn: "a/../b" is cut into "a", ".." and "b" and refused at the
  // second, while "a..b" is a single component and passes. The last component takes end =
  // name.size(), so start becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void tool_list(std::string& out, const std::vector<std::string>& tools) {
  out += "allowed-tools:\n";
  for (const auto& t : tools) out += fmt::format("  - {}\n", t);
}

void body_with_newline(std::string& out, const std::string& body) {
  out += body;
  // An empty body has no last character to look at, so emptiness is tested first; it yields a lone
  // newline.
  if (body.empty() || body.back() != '\n') out += '\n';
}

// The front matter is always written, since the name line falls back to the id when no name is
// set.
std::string skill_text(const ProjectedSkill& s) {
  std::string out = "---\n";
  out += fmt::format("name: {}\n", s.name ? *s.name : s.id);
  if (s.description) out += fmt::format("description: {}\n", *s.description);
  if (!s.allowed_tools.empty()) tool_list(out, s.allowed_tools);
  out += "---\n\n";
  body_with_newline(out, s.body);
  return out;
}

std::string command_text(const ProjectedCommand& c) {
  std::string out;
  // Without a description, model or tool the front matter is left out whole and the file is just
  // the body.
  if (c.description || c.model || !c.allowed_tools.empty()) {
    out += "---\n";
    if (c.description) out += fmt::format("description: {}\n", *c.description);
    if (c.model) out += fmt::format("model: {}\n", *c.model);
    if (!c.allowed_tools.empty()) tool_list(out, c.allowed_tools);
    out += "---\n\n";
  }
  body_with_newline(out, c.body);
  return out;
}

json::Value string_map(const std::map<std::string, std::string>& m) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The file form of a server, or nothing for one the backend provides in its own process.
std::optional<json::Value> mcp_file_entry(const McpServerConfig& server) {
  json::Value out = json::Value::object();
  if (const auto* s = std::get_if<McpStdio>(&server)) {
    out["args"] = s->args;
    out["command"] = s->command;
    out["env"] = string_map(s->env);
  } else if (const auto* s = std::get_if<McpSse>(&server)) {
    out["headers"] = string_map(s->headers);
    out["type"] = "sse";
    out["url"] = s->url;
  } else if (const auto* s = std::get_if<McpHttp>(&server)) {
    out["headers"] = string_map(s->headers);
    out["type"] = "http";
    out["url"] = s->url;
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Boost.System calls this, found by argument-dependent lookup, when value() is asked of a result
// that holds a refusal; the reason becomes the exception's message.
void throw_exception_from_error(const ProjectionRefused& e, const boost::source_location&) {
  throw std::runtime_error(e.reason);
}

boost::system::result<std::vector<ProjectedFile>, ProjectionRefused> project_workspace_files(const WorkspaceProjection& p) {
  using Out = boost::system::result<std::vector<ProjectedFile>, ProjectionRefused>;
  std::vector<ProjectedFile> files;
  for (const auto& s : p.skills) {
    // The first bad name ends the projection and drops the files already collected, so the caller
    // gets the full list or none of it.
    if (!stays_inside(s.id)) {
      return ProjectionRefused{fmt::format("skill id `{}` is an absolute path or climbs out of .claude/skills", s.id)};
    }
    files.push_back({fmt::format(".claude/skills/{}/SKILL.md", s.id), skill_text(s), false});
  }
  for (const auto& c : p.commands) {
    if (!stays_inside(c.name)) {
      return ProjectionRefused{
          fmt::format("command name `{}` is an absolute path or climbs out of .claude/commands", c.name)};
    }
    files.push_back({fmt::format(".claude/commands/{}.md", c.name), command_text(c), false});
  }
  json::Value servers = json::Value::object();
  for (const auto& [name, server] : p.mcp_servers) {
    if (auto entry = mcp_file_entry(server)) servers[name] = std::move(*entry);
  }
  // Tested on the collected entries and not on p.mcp_servers, which may hold only servers without
  // a file form.
  if (!servers.empty()) {
    json::Value file = json::Value::object();
    file["mcpServers"] = std::move(servers);
    files.push_back({".mcp.json", json::dump_pretty(file), true});
  }
  if (p.settings) files.push_back({".claude/settings.local.json", json::dump_pretty(*p.settings), true});
  return Out(boost::system::in_place_value, std::move(files));
}

std::optional<file::BelowError> write_files_under(const std::filesystem::path& dir,
                                                  const std::vector<ProjectedFile>& files) {
  for (const ProjectedFile& f : files) {
    const auto access = f.private_to_owner ? file::Access::OwnerOnly : file::Access::Shared;
    if (auto failed = file::write_below(dir, f.path, f.contents, access)) return failed;
  }
  return std::nullopt;
}

void offer_workspace_sandbox(AgentSdkOptions& options, const std::string& sandbox_id) {
  options.sandbox_workspace_id = sandbox_id;
  // Keeps existing entries and their order, so offering the sandbox twice gives the same lists as
  // once.
  auto add_once = [](std::vector<std::string>& list, const char* name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
  };
  for (const char* tool : {"Bash", "Write", "Edit"}) add_once(options.disallowed_tools, tool);
  add_once(options.allowed_tools, kSandboxToolName);
}

}  // namespace kelvo::agent_sdk
