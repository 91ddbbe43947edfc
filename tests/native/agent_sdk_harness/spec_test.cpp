// AgentSdkHarnessSpec: defaults, what each key accepts, and the reading errors.
#include "agent_sdk_harness/spec.hpp"

#include <gtest/gtest.h>

namespace kelvo::agent_sdk {
namespace {

// The text must be valid JSON, since the parse is unwrapped here; the errors the tests look at
// come from read_harness_spec.
record::Result<AgentSdkHarnessSpec> spec(const char* text) { return read_harness_spec(json::parse(text).value()); }

// The one list of expected defaults, shared by the reader and the plain struct. A changed default
// has to be changed here too.
void expect_default(const AgentSdkHarnessSpec& s) {
  EXPECT_EQ(s.id, "agent-sdk");
  EXPECT_EQ(s.default_model, std::optional<std::string>("claude-opus-4-8"));
  EXPECT_FALSE(s.fallback_model);
  EXPECT_EQ(s.default_permission_mode, PermissionMode::BypassPermissions);
  EXPECT_EQ(s.default_setting_sources, std::vector<SettingSource>{SettingSource::Project});
  EXPECT_FALSE(s.default_effort);
  EXPECT_EQ(s.max_concurrent_sessions, 16u);
  EXPECT_EQ(s.event_channel_capacity, 512u);
  EXPECT_FALSE(s.default_max_turns);
  EXPECT_FALSE(s.default_max_cost_usd);
  EXPECT_EQ(s.auth.provider, AuthProvider::Anthropic);
  EXPECT_FALSE(s.workspace.enabled);
  EXPECT_EQ(s.workspace.profile, sandbox::SandboxProfile::PythonAndNpm);
  EXPECT_FALSE(s.workspace.backend);
  EXPECT_EQ(s.workspace.on_close, WorkspaceOnClose::Discard);
  EXPECT_TRUE(s.workspace.reuse_warm);
}

TEST(HarnessSpec, EmptyFormsAreTheDefaults) {
  // Three ways to say nothing: an empty object, an empty positional array, and empty nested
  // objects beside an unknown key, which is ignored whatever it holds.
  for (const char* text : {"{}", "[]", R"({"workspace": {}, "auth": {}, "unknown": [1, {"x": null}]})"}) {
    SCOPED_TRACE(text);
    expect_default(spec(text).value());
  }
  // A spec built in code must match one read from an empty document, so the struct's initialisers
  // and the reader cannot drift apart.
  expect_default(AgentSdkHarnessSpec{});
}

TEST(HarnessSpec, WhatReads) {
  // An explicit null clears the model, while a missing key keeps the default "claude-opus-4-8".
  EXPECT_FALSE(spec(R"({"default_model": null})")->default_model);
  EXPECT_EQ(spec(R"({"default_max_cost_usd": 3})")->default_max_cost_usd, std::optional<double>(3.0));
  // An array fills the fields by position, id first and default_model second; the fields after its
  // end keep their defaults.
  auto positional = spec(R"(["mine", "m2"])").value();
  EXPECT_EQ(positional.id, "mine");
  EXPECT_EQ(positional.default_model, std::optional<std::string>("m2"));
  EXPECT_EQ(positional.max_concurrent_sessions, 16u);
  // Every value differs from its default, so a key that was skipped would show. The permission
  // mode uses the map form of a variant without data, {"plan": null}, which reads the same as a
  // plain string would.
  auto ws = spec(R"({"workspace": {"enabled": true, "profile": "rust_only", "backend": {"kind": "docker"},
                                    "on_close": "snapshot", "reuse_warm": false},
                     "auth": {"provider": "vertex"}, "default_setting_sources": ["user", "local"],
                     "default_permission_mode": {"plan": null}, "default_effort": "low"})")
                .value();
  EXPECT_TRUE(ws.workspace.enabled);
  EXPECT_EQ(ws.workspace.profile, sandbox::SandboxProfile::RustOnly);
  EXPECT_EQ(ws.workspace.backend, std::optional<sandbox::SandboxBackendSel>(sandbox::BackendDocker{}));
  EXPECT_EQ(ws.workspace.on_close, WorkspaceOnClose::Snapshot);
  EXPECT_FALSE(ws.workspace.reuse_warm);
  EXPECT_EQ(ws.auth.provider, AuthProvider::Vertex);
  EXPECT_EQ(ws.default_setting_sources, (std::vector<SettingSource>{SettingSource::User, SettingSource::Local}));
  EXPECT_EQ(ws.default_permission_mode, PermissionMode::Plan);
}

TEST(HarnessSpec, ReadingErrors) {
  // Messages are compared whole, as callers see them. 4294967296 is one more than the largest u32.
  // Two variants are listed with "or", longer lists with "one of". Of the two arrays of 13, the
  // first fails on its first element, since 1 is not a string; the second has twelve readable
  // elements, so only there is the length reported.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"max_concurrent_sessions": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"max_concurrent_sessions": 2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"event_channel_capacity": "8"})", "invalid type: string \"8\", expected usize"},
      {R"({"id": null})", "invalid type: unit value, expected a string"},
      {R"({"workspace": null})", "invalid type: unit value, expected struct SandboxWorkspaceConfig"},
      {R"({"auth": "anthropic"})", "invalid type: string \"anthropic\", expected struct AuthConfig"},
      {R"({"auth": {"provider": "azure"}})", "unknown variant `azure`, expected one of `anthropic`, `bedrock`, `vertex`"},
      {R"({"workspace": {"backend": {"kind": "remote"}}})", "missing field `endpoint`"},
      {R"({"workspace": {"backend": {"kind": 2}}})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"workspace": {"profile": "gpu"}})",
       "unknown variant `gpu`, expected one of `python_only`, `npm_only`, `rust_only`, `python_and_npm`, `full_stack`"},
      {R"({"workspace": {"on_close": "keep"}})", "unknown variant `keep`, expected `discard` or `snapshot`"},
      {R"({"default_permission_mode": {"plan": {}}})", "invalid type: map, expected unit"},
      {R"({"default_max_turns": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13])", "invalid type: integer `1`, expected a string"},
      {R"(["a", null, null, "default", [], null, 1, 1, null, null, {}, {}, 0])",
       "invalid length 13, expected fewer elements in array"},
      {R"("spec")", "invalid type: string \"spec\", expected struct AgentSdkHarnessSpec"},
  };
  for (const auto& [text, error] : cases) {
    auto r = spec(text);
    // The input text is added to each failure, because the loop would otherwise not say which case
    // broke.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), error) << text;
  }
  // Goes through parse_document and a Node so that both `id` entries reach the reader. The repeat
  // is refused; neither the first nor the last value wins.
  auto doc = json::parse_document(R"({"id": "a", "id": "b"})").value();
  EXPECT_EQ(read_harness_spec(record::Node(doc)).error().message, "duplicate field `id`");
}

}  // namespace
}  // namespace kelvo::agent_sdk
