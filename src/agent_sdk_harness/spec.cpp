/*
 * Reads the harness settings from a parsed node through tables that tie each key to a struct
 * member. read_harness_spec holds the outer table and hands the nested auth and workspace values
 * to read_auth and read_workspace. The tables are function-local statics: built on the first call,
 * once even with several threads, and then only read.
 */
#include "agent_sdk_harness/spec.hpp"

namespace kelvo::agent_sdk {

namespace {

using record::Enum;
using record::Fields;
using record::Node;

record::Result<SandboxWorkspaceConfig> read_workspace(const Node& n) {
  using W = SandboxWorkspaceConfig;
  // Static, so the lambda below can use it without a capture; "snapshot" reads as
  // WorkspaceOnClose::Snapshot.
  static const Enum<WorkspaceOnClose> on_close{{"discard", WorkspaceOnClose::Discard},
                                               {"snapshot", WorkspaceOnClose::Snapshot}};
  static const auto f = Fields<W>("struct SandboxWorkspaceConfig")
                            .defaulted("enabled", &W::enabled)
                            .defaulted("profile", &W::profile)
                            .optional("backend", &W::backend)
                            .defaulted("on_close", &W::on_close, [](const Node& v) { return on_close.read(v); })
                            .defaulted("reuse_warm", &W::reuse_warm);
  return f.read(n);
}

record::Result<AuthConfig> read_auth(const Node& n) {
  static const Enum<AuthProvider> providers{
      {"anthropic", AuthProvider::Anthropic}, {"bedrock", AuthProvider::Bedrock}, {"vertex", AuthProvider::Vertex}};
  static const auto f = Fields<AuthConfig>("struct AuthConfig").defaulted("provider", &AuthConfig::provider, [](const Node& v) {
    return providers.read(v);
  });
  return f.read(n);
}

}  // namespace

record::Result<AgentSdkHarnessSpec> read_harness_spec(const Node& node) {
  using S = AgentSdkHarnessSpec;
  // The order of these entries is part of the input format, since an array is read by position:
  // its first element is id, its second default_model. Moving or inserting one shifts what
  // existing arrays mean. An absent key leaves the member initialiser from the struct, so
  // {"max_concurrent_sessions": 4} changes the quota from 16 to 4 while event_channel_capacity
  // stays 512.
  static const auto f = Fields<S>("struct AgentSdkHarnessSpec")
                            .defaulted("id", &S::id)
                            .optional("default_model", &S::default_model)
                            .optional("fallback_model", &S::fallback_model)
                            .defaulted("default_permission_mode", &S::default_permission_mode)
                            .defaulted("default_setting_sources", &S::default_setting_sources)
                            .optional("default_effort", &S::default_effort)
                            .defaulted("max_concurrent_sessions", &S::max_concurrent_sessions, record::usize)
                            .defaulted("event_channel_capacity", &S::event_channel_capacity, record::usize)
                            .optional("default_max_turns", &S::default_max_turns)
                            .optional("default_max_cost_usd", &S::default_max_cost_usd)
                            .defaulted("auth", &S::auth, &read_auth)
                            .defaulted("workspace", &S::workspace, &read_workspace);
  return f.read(node);
}

}  // namespace kelvo::agent_sdk
