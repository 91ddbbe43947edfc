/*
 * Turns a request into a command line for the configured program and writes the files that program
 * reads from the workspace. Flags, folder and file names come from config_, so a changed command
 * line or layout needs no change here. project_workspace renders the instructions, creates the
 * folder, writes the instructions and then, if there are servers, the settings; the first failure
 * ends it and is returned.
 */
#include "coding_cli_vendor_antigravity/antigravity_adapter.hpp"

#include <fmt/format.h>

#include "coding_cli_core/workspace.hpp"
#include "coding_cli_isolator/local_isolator.hpp"
#include "coding_cli_vendor_antigravity/mapper.hpp"

namespace kelvo::coding_cli::antigravity {

CliCommand AntigravityAdapter::headless_command(const CliRequest& request, const std::filesystem::path& workdir) const {
  CliCommand cmd = CliCommand(config_.program, workdir)
                       .flag_value(config_.prompt_flag, request.prompt)
                       .flag_value(config_.output_format_flag, config_.output_format)
                       .arg(config_.non_interactive_flag);
  if (request.model) cmd = std::move(cmd).flag_value(config_.model_flag, *request.model);
  // interactive_command adds neither this flag nor the prompt, the output format or the
  // non-interactive flag.
  if (request.project.policy.auto_approve_unrestricted) cmd = std::move(cmd).arg(config_.auto_approve_flag);
  return cmd;
}

CliCommand AntigravityAdapter::interactive_command(const CliRequest& request,
                                                   const std::filesystem::path& workdir) const {
  CliCommand cmd(config_.program, workdir);
  // Sends LocalIsolator::spawn down its terminal path.
  cmd.pty = true;
  if (request.model) cmd = std::move(cmd).flag_value(config_.model_flag, *request.model);
  return cmd;
}

std::unique_ptr<EventMapper> AntigravityAdapter::event_mapper() const {
  return std::make_unique<AntigravityEventMapper>();
}

Task<bool> AntigravityAdapter::locate() const {
  auto finding = program_found(config_.program);
  co_return co_await std::move(finding);
}

// Sections without content are left out, headings included, so an empty projection gives just the
// title and the generated header.
std::string render_system_instructions(const ConceptProjection& project) {
  std::string out = "# System instructions\n\n";
  out += kGeneratedHeader;
  if (project.persona) append_persona(out, *project.persona);
  if (project.project_memory) append_project_memory(out, *project.project_memory);
  if (!project.skills.empty()) {
    out += "## Skills\n\n";
    for (const auto& skill : project.skills) {
      out += fmt::format("### {} (priority {})\n\n", skill.name, skill.priority);
      out += skill.instruction_fragment;
      // Ends the fragment's last line, and the next statement adds a blank one: "a" and "a\n" both
      // become "a\n\n". The empty test must come first, since back() on an empty string is
      // undefined.
      if (skill.instruction_fragment.empty() || skill.instruction_fragment.back() != '\n') out += '\n';
      out += '\n';
    }
  }
  return out;
}

Task<VendorResult<void>> AntigravityAdapter::project_workspace(ConceptProjection project,
                                                               std::filesystem::path workdir) const {
  const std::string instructions = render_system_instructions(project);
  const std::filesystem::path dir = config_.config_dir;
  {
    // The folder has to exist before either file is written into it.
    auto making = make_directories(workdir, dir);
    auto made = co_await std::move(making);
    if (!made) co_return made;
    auto writing = write_workspace_file(workdir, dir / config_.instructions_file, instructions);
    auto written = co_await std::move(writing);
    if (!written) co_return written;
  }
  // Without servers no settings file is written, and one already there is left as it is.
  if (!project.has_mcp_servers()) co_return VendorResult<void>();
  // The servers' environments often carry access tokens: the file is private.
  auto writing = write_workspace_file(workdir, dir / config_.settings_file,
                                      json::dump_pretty(mcp_servers_document(project)), FileAccess::OwnerOnly);
  co_return co_await std::move(writing);
}

}  // namespace kelvo::coding_cli::antigravity
