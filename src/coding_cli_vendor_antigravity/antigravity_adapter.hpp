#pragma once
// The adapter for the Antigravity program (`agy` by default). Unlike the other adapters it
// is driven by ten texts fixed when it is built: the program, its flags, and the folder and
// file names of the instruction and settings files it reads.
#include <string>

#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli::antigravity {

struct AntigravityConfig {
  std::string program = "agy";
  std::string prompt_flag = "-p";
  std::string output_format_flag = "--output-format";
  std::string output_format = "stream-json";
  std::string non_interactive_flag = "--non-interactive";
  std::string model_flag = "--model";
  std::string auto_approve_flag = "--yolo";
  std::string config_dir = ".antigravity";
  std::string settings_file = "settings.json";
  std::string instructions_file = "system_instructions.md";
};

class AntigravityAdapter final : public VendorAdapter {
 public:
  AntigravityAdapter() = default;
  explicit AntigravityAdapter(AntigravityConfig config) : config_(std::move(config)) {}

  const AntigravityConfig& config() const noexcept { return config_; }

  VendorKind kind() const override { return VendorKind::Antigravity; }
  std::string_view display_name() const override { return "Antigravity CLI"; }
  CliCommand headless_command(const CliRequest& request, const std::filesystem::path& workdir) const override;
  CliCommand interactive_command(const CliRequest& request, const std::filesystem::path& workdir) const override;
  std::unique_ptr<EventMapper> event_mapper() const override;
  Task<VendorResult<void>> project_workspace(ConceptProjection project, std::filesystem::path workdir) const override;
  Task<bool> locate() const override;

 private:
  const AntigravityConfig config_;
};

std::string render_system_instructions(const ConceptProjection& project);

}  // namespace kelvo::coding_cli::antigravity
