#pragma once
// A coding-CLI request: which vendor program to drive, where, with which prompt, mode and
// model, under which limits and isolation, and the agent concepts its adapter projects into
// the working directory as the vendor's own files.
//
// Read from JSON by the tree's record rules: object or array form, unknown keys skipped,
// null accepted only by optional fields.
//
//   auto request = read_request(json::Value{{"vendor", "claude"}, {"workdir", "/src"}});
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coding_cli_core/vendor_kind.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::coding_cli {

enum class CliMode : std::uint8_t { Headless, Interactive };

struct DockerMount {
  std::filesystem::path host_path;
  std::filesystem::path container_path;
  bool read_only = false;
};

struct LocalIsolation {};
struct DockerIsolation {
  std::string image;
  std::vector<DockerMount> mounts;
  std::map<std::string, std::string> env;
  std::optional<std::string> network;
};
using IsolationSpec = std::variant<LocalIsolation, DockerIsolation>;

struct BudgetSpec {
  std::optional<std::chrono::seconds> wall_clock;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_money_micro_usd;
};

struct PersonaSnapshot {
  std::string identity;
  std::vector<std::string> salient_traits;
  std::optional<std::string> style_tone;
};

struct SkillSnapshot {
  std::string id;
  std::string name;
  std::string instruction_fragment;
  std::vector<std::string> keywords;
  std::uint8_t priority = 5;
  std::vector<std::string> tools;
};

struct PolicySnapshot {
  std::vector<std::string> allowed_tools;
  std::vector<std::string> allowed_models;
  bool auto_approve_unrestricted = false;
  std::optional<std::uint32_t> max_tokens_per_call;
};

// An MCP server started as a child process.
struct McpServerSnapshot {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct ToolSetSnapshot {
  std::string id;
  std::vector<McpServerSnapshot> mcp_servers;
  std::vector<std::string> tool_names;
};

struct ConceptProjection {
  std::optional<PersonaSnapshot> persona;
  std::vector<SkillSnapshot> skills;
  PolicySnapshot policy;
  std::vector<ToolSetSnapshot> toolsets;
  std::optional<std::string> project_memory;

  // True when some tool set carries at least one MCP server.
  bool has_mcp_servers() const;
};

struct CliRequest {
  VendorKind vendor;
  CliMode mode = CliMode::Headless;
  std::string prompt;
  std::filesystem::path workdir;
  std::optional<std::string> model;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> resume_session;
  ConceptProjection project;
  IsolationSpec isolation = LocalIsolation{};
  BudgetSpec budget;
  std::map<std::string, json::Value> metadata;
};

// The request read from a JSON value; the error's text is the record reader's message.
record::Result<CliRequest> read_request(const json::Value& value);

}  // namespace kelvo::coding_cli
