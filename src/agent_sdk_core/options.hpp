#pragma once
// The options of an agent-SDK run or session, and the two requests that carry them: a run's
// QueryRequest (prompt, cost ceiling) and a session's SessionSpec (first prompt). The option
// keys stand at the top level of the request object beside the request's own keys.
//
//   auto req = read_query_request(json::parse(R"({"prompt": "hi", "model": "m"})").value());
//   json::Value back = serialize_options(req->options).value();  // {"model": "m", "permission_mode": ...}
//
// Reading a request visits its keys in byte order: the request's own keys first fail or
// succeed as they are met, a missing prompt is reported next, and only then are the other
// keys read as options (unknown ones skipped). Nested enumerations accept their wire name,
// or an object whose single key is the name with null or an empty object under it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "agent_sdk_core/error.hpp"
#include "agent_sdk_core/mcp.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::agent_sdk {

// Note the order: plan comes before bypassPermissions.
enum class PermissionMode : std::uint8_t { Default, AcceptEdits, Plan, BypassPermissions };
enum class SettingSource : std::uint8_t { User, Project, Local };
enum class Effort : std::uint8_t { Low, Medium, High, Xhigh, Max };
enum class HookEvent : std::uint8_t { PreToolUse, PostToolUse, UserPromptSubmit, Stop, SubagentStop, PreCompact };

std::string_view permission_mode_name(PermissionMode m) noexcept;
std::string_view setting_source_name(SettingSource s) noexcept;
std::string_view effort_name(Effort e) noexcept;
std::string_view hook_event_name(HookEvent e) noexcept;

struct SystemPromptPreset {
  std::string type;  // stored and written back as given
  std::string preset;
  std::optional<std::string> append;
  friend bool operator==(const SystemPromptPreset&, const SystemPromptPreset&) = default;
};
// A plain prompt, or a preset.
using SystemPromptConfig = std::variant<std::string, SystemPromptPreset>;

struct HookHandlerRef {
  std::string name;
  friend bool operator==(const HookHandlerRef&, const HookHandlerRef&) = default;
};
struct HookConfig {
  HookEvent event = HookEvent::PreToolUse;
  std::optional<std::string> matcher;
  HookHandlerRef handler;
  friend bool operator==(const HookConfig&, const HookConfig&) = default;
};

struct SubagentDef {
  std::string description;
  std::string prompt;
  std::vector<std::string> tools;
  std::optional<std::string> model;
  friend bool operator==(const SubagentDef&, const SubagentDef&) = default;
};

struct PolicyAllowAll {
  friend bool operator==(const PolicyAllowAll&, const PolicyAllowAll&) = default;
};
struct PolicyDenyAll {
  friend bool operator==(const PolicyDenyAll&, const PolicyDenyAll&) = default;
};
struct PolicyAllowList {
  std::vector<std::string> tools;
  friend bool operator==(const PolicyAllowList&, const PolicyAllowList&) = default;
};
struct PolicyAsk {
  friend bool operator==(const PolicyAsk&, const PolicyAsk&) = default;
};
// Tagged by "mode": "allow_all", "deny_all", "allow_list" (with "tools"), "ask".
using PermissionPolicy = std::variant<PolicyAllowAll, PolicyDenyAll, PolicyAllowList, PolicyAsk>;

struct AgentSdkOptions {
  std::optional<SystemPromptConfig> system_prompt;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  // No unset state: absent means bypassPermissions.
  PermissionMode permission_mode = PermissionMode::BypassPermissions;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::filesystem::path> add_dirs;
  std::map<std::string, std::string> env;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::vector<HookConfig> hooks;
  std::map<std::string, SubagentDef> agents;
  std::vector<SettingSource> setting_sources;
  std::optional<std::string> model;
  std::optional<std::string> fallback_model;
  std::optional<std::uint32_t> max_turns;
  bool continue_conversation = false;
  std::optional<std::string> resume;
  bool fork_session = false;
  bool include_partial_messages = false;
  std::optional<Effort> effort;
  std::optional<json::Value> thinking;
  std::optional<PermissionPolicy> permission_policy;
  std::optional<std::string> sandbox_workspace_id;

  friend bool operator==(const AgentSdkOptions&, const AgentSdkOptions&) = default;
};

struct QueryRequest {
  std::string prompt;
  std::optional<double> max_cost_usd;  // the run's cost ceiling, in US dollars
  AgentSdkOptions options;
};

struct SessionSpec {
  std::optional<std::string> initial_prompt;
  AgentSdkOptions options;
};

// Errors name "struct QueryRequest" / "struct SessionSpec" for anything but an object.
record::Result<QueryRequest> read_query_request(const record::Node& node);
record::Result<SessionSpec> read_session_spec(const record::Node& node);
inline record::Result<QueryRequest> read_query_request(const json::Value& v) { return read_query_request(record::Node(v)); }
inline record::Result<SessionSpec> read_session_spec(const json::Value& v) { return read_session_spec(record::Node(v)); }

// The options as a JSON object: empty lists and maps, unset fields and false booleans are left
// out, except permission_mode, which is always written. Fails only with the serialization
// error "path contains invalid UTF-8 characters" (cwd or an add_dirs entry).
SdkResult<json::Value> serialize_options(const AgentSdkOptions& options);

}  // namespace kelvo::agent_sdk

namespace kelvo::record {
// The enumerations as AgentSdkHarnessSpec reads them: only null under a single key.
template <>
struct Read<agent_sdk::PermissionMode> {
  static Result<agent_sdk::PermissionMode> read(const Node& node);
};
template <>
struct Read<agent_sdk::SettingSource> {
  static Result<agent_sdk::SettingSource> read(const Node& node);
};
template <>
struct Read<agent_sdk::Effort> {
  static Result<agent_sdk::Effort> read(const Node& node);
};
}  // namespace kelvo::record
