#pragma once
// AgentSdkHarnessSpec: defaults for runs and sessions, the session quota, the event
// capacity and the sandbox workspace. Read from JSON (an object by key, unknown keys ignored,
// or an array of the fields in order); an empty object gives the defaults.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_sdk_core/options.hpp"
#include "core/record.hpp"
#include "sandbox_core/request.hpp"

namespace kelvo::agent_sdk {

enum class WorkspaceOnClose : std::uint8_t { Discard, Snapshot };
enum class AuthProvider : std::uint8_t { Anthropic, Bedrock, Vertex };

struct AuthConfig {
  AuthProvider provider = AuthProvider::Anthropic;
};

struct SandboxWorkspaceConfig {
  bool enabled = false;
  sandbox::SandboxProfile profile = sandbox::SandboxProfile::PythonAndNpm;
  std::optional<sandbox::SandboxBackendSel> backend;  // unset: auto
  WorkspaceOnClose on_close = WorkspaceOnClose::Discard;
  bool reuse_warm = true;
};

struct AgentSdkHarnessSpec {
  std::string id = "agent-sdk";
  // Set unless the key is given as null.
  std::optional<std::string> default_model = std::string("claude-opus-4-8");
  std::optional<std::string> fallback_model;
  // Carried only: a run's permission mode is its options' own.
  PermissionMode default_permission_mode = PermissionMode::BypassPermissions;
  std::vector<SettingSource> default_setting_sources{SettingSource::Project};
  std::optional<Effort> default_effort;
  std::size_t max_concurrent_sessions = 16;
  std::size_t event_channel_capacity = 512;
  std::optional<std::uint32_t> default_max_turns;
  std::optional<double> default_max_cost_usd;
  // Carried only.
  AuthConfig auth;
  SandboxWorkspaceConfig workspace;
};

// Errors name "struct AgentSdkHarnessSpec" (and "struct SandboxWorkspaceConfig", "struct
// AuthConfig" for the nested records).
record::Result<AgentSdkHarnessSpec> read_harness_spec(const record::Node& node);
inline record::Result<AgentSdkHarnessSpec> read_harness_spec(const json::Value& v) {
  return read_harness_spec(record::Node(v));
}

}  // namespace kelvo::agent_sdk
