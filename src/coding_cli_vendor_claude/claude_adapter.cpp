/*
 * Builds command lines for the `claude` program and projects a workspace for it: CLAUDE.md, one
 * SKILL.md per skill, the server file and the local settings. project_workspace writes them in
 * that order and returns the first failure, leaving the files already written in place. Each skill
 * passes check_skill before its id becomes a path or its values become front matter; the rendering
 * functions do no such checking themselves.
 */
#include "coding_cli_vendor_claude/claude_adapter.hpp"

#include <fmt/format.h>

#include "coding_cli_core/workspace.hpp"
#include "coding_cli_isolator/local_isolator.hpp"
#include "coding_cli_vendor_claude/mapper.hpp"
#include "core/text.hpp"

namespace kelvo::coding_cli::claude {
namespace {

// Limits the text before the ellipsis, which adds three more bytes in UTF-8.
constexpr std::size_t kDescriptionBytes = 120;
constexpr std::string_view kFrontMatter = "the front matter of SKILL.md";

// The skill's folder name must stay inside .claude/skills, and every value written into its
// front matter must stay on its own line.
std::optional<VendorError> check_skill(const SkillSnapshot& skill) {
  const std::filesystem::path id(skill.id);
  // Joining an absolute path to a folder discards the folder, so an absolute id would replace
  // .claude/skills altogether.
  bool escapes = id.is_absolute();
  // Compares whole path parts: "a/../b" is refused even though it would end up inside, while
  // "a..b" is an ordinary name.
  for (const auto& part : id) escapes = escapes || part == "..";
  if (escapes) return VendorError::refused("skill id", skill.id, "it must name a folder inside .claude/skills");
  if (auto e = refuse_control_characters("skill id", skill.id, kFrontMatter)) return e;
  if (auto e = refuse_control_characters("skill name", skill.name, kFrontMatter)) return e;
  for (const auto& k : skill.keywords)
    if (auto e = refuse_control_characters("skill keyword", k, kFrontMatter)) return e;
  for (const auto& t : skill.tools)
    if (auto e = refuse_control_characters("skill tool", t, kFrontMatter)) return e;
  return std::nullopt;
}

}  // namespace

CliCommand ClaudeAdapter::headless_command(const CliRequest& request, const std::filesystem::path& workdir) const {
  CliCommand cmd = CliCommand("claude", workdir)
                       .flag_value("-p", request.prompt)
                       .flag_value("--output-format", "stream-json")
                       .arg("--verbose")
                       .arg("--include-partial-messages");
  if (request.model) cmd = std::move(cmd).flag_value("--model", *request.model);
  // The list travels as a single value: the tools Read and Edit become "Read,Edit".
  if (!request.allowed_tools.empty()) cmd = std::move(cmd).flag_value("--allowed-tools", join_texts(request.allowed_tools, ","));
  if (request.resume_session) cmd = std::move(cmd).flag_value("--resume", *request.resume_session);
  if (request.project.policy.auto_approve_unrestricted)
    cmd = std::move(cmd).flag_value("--permission-mode", "acceptEdits");
  return cmd;
}

CliCommand ClaudeAdapter::interactive_command(const CliRequest& request, const std::filesystem::path& workdir) const {
  CliCommand cmd("claude", workdir);
  // Asks the isolator for a terminal. The prompt, tool list and permission mode of the headless
  // form are not passed here.
  cmd.pty = true;
  if (request.model) cmd = std::move(cmd).flag_value("--model", *request.model);
  if (request.resume_session) cmd = std::move(cmd).flag_value("--resume", *request.resume_session);
  return cmd;
}

std::unique_ptr<EventMapper> ClaudeAdapter::event_mapper() const { return std::make_unique<ClaudeEventMapper>(); }

Task<bool> ClaudeAdapter::locate() const {
  auto finding = program_found("claude");
  co_return co_await std::move(finding);
}

// Gives the first line of the fragment, trimmed and shortened to fit one list item. An empty
// fragment, or one that starts with a line break, gives an empty description.
std::string skill_description(std::string_view fragment) {
  // Without a line break find gives npos, and substr then takes the whole fragment.
  std::string_view first = fragment.substr(0, fragment.find('\n'));
  // Drops the '\r' of a "\r\n" ending. The size comparison is true only if a line break followed,
  // so this step leaves a '\r' at the very end of the fragment alone.
  if (!first.empty() && first.back() == '\r' && first.size() < fragment.size()) first.remove_suffix(1);
  first = text::trim(first);
  if (first.size() <= kDescriptionBytes) return std::string(first);
  std::size_t cut = 0;
  // Advances by whole characters so that the cut does not split one. After 119 ASCII bytes a
  // two-byte character would reach 121, over the limit of 120, so cut stays at 119.
  while (cut < first.size()) {
    auto d = text::decode_utf8(first, cut);
    if (cut + d.length > kDescriptionBytes) break;
    cut += d.length;
  }
  return std::string(first.substr(0, cut)) + "…";
}

std::string render_claude_md(const ConceptProjection& project) {
  std::string out = "# CLAUDE.md\n\n";
  out += kGeneratedHeader;
  if (project.persona) append_persona(out, *project.persona);
  if (project.project_memory) append_project_memory(out, *project.project_memory);
  if (!project.skills.empty()) {
    out += "## Available skills\n\n";
    out += "The following skills are projected from kelvo into `.claude/skills/<id>/SKILL.md`.\n\n";
    for (const auto& skill : project.skills) {
      // Only the short description goes here; the full fragment is written to the skill's own
      // SKILL.md.
      out += fmt::format("- **{}** — {}\n", skill.name, skill_description(skill.instruction_fragment));
    }
    out += "\n";
  }
  return out;
}

// Expects a skill that check_skill has accepted: values go in unquoted, and a line break inside
// one would start a new front matter line.
std::string render_skill_md(const SkillSnapshot& skill) {
  std::string out = "---\n";
  out += fmt::format("name: {}\n", skill.name);
  out += fmt::format("id: {}\n", skill.id);
  out += fmt::format("priority: {}\n", skill.priority);
  // An empty list leaves its key out rather than writing a key without entries.
  if (!skill.keywords.empty()) {
    out += "keywords:\n";
    for (const auto& k : skill.keywords) out += fmt::format("  - {}\n", k);
  }
  if (!skill.tools.empty()) {
    out += "tools:\n";
    for (const auto& t : skill.tools) out += fmt::format("  - {}\n", t);
  }
  out += "---\n\n";
  out += skill.instruction_fragment;
  // out already holds the front matter, so back() is valid even for an empty fragment, and in that
  // case no further line break is added.
  if (out.back() != '\n') out += '\n';
  return out;
}

Task<VendorResult<void>> ClaudeAdapter::project_workspace(ConceptProjection project, std::filesystem::path workdir) const {
  {
    // Written for every projection, even one without skills, servers or policy.
    auto writing = write_workspace_file(workdir, "CLAUDE.md", render_claude_md(project));
    auto written = co_await std::move(writing);
    if (!written) co_return written;
  }
  if (!project.skills.empty()) {
    const std::filesystem::path skills_dir = std::filesystem::path(".claude") / "skills";
    auto making = make_directories(workdir, skills_dir);
    auto made = co_await std::move(making);
    if (!made) co_return made;
    for (const auto& skill : project.skills) {
      // Has to come before the path below is built from the id. A refusal stops the whole
      // projection, including the skills after this one and the files that follow.
      if (auto refused = check_skill(skill)) co_return *refused;
      const auto dir = skills_dir / skill.id;
      // An id may contain a slash, so the folder is made for each skill and not just once for
      // skills_dir.
      auto making_dir = make_directories(workdir, dir);
      auto made_dir = co_await std::move(making_dir);
      if (!made_dir) co_return made_dir;
      auto writing = write_workspace_file(workdir, dir / "SKILL.md", render_skill_md(skill));
      auto written = co_await std::move(writing);
      if (!written) co_return written;
    }
  }
  if (project.has_mcp_servers()) {
    // The servers' environments often carry access tokens: the file is private.
    auto writing = write_workspace_file(workdir, ".mcp.json", json::dump_pretty(mcp_servers_document(project)),
                                        FileAccess::OwnerOnly);
    auto written = co_await std::move(writing);
    if (!written) co_return written;
  }
  const auto& policy = project.policy;
  // Empty lists with auto-approval off produce no settings file, and an existing one is not
  // touched. If any one of the three is set, all three values are written, the empty ones
  // included.
  if (!policy.allowed_tools.empty() || !policy.allowed_models.empty() || policy.auto_approve_unrestricted) {
    json::Value settings{{"autoApproveUnrestricted", policy.auto_approve_unrestricted},
                         {"permissions", json::Value{{"allow", policy.allowed_tools}, {"models", policy.allowed_models}}}};
    auto writing = write_workspace_file(workdir, std::filesystem::path(".claude") / "settings.local.json",
                                        json::dump_pretty(settings));
    auto written = co_await std::move(writing);
    if (!written) co_return written;
  }
  co_return VendorResult<void>();
}

}  // namespace kelvo::coding_cli::claude
