// Options, run requests and session specs: what reads, what each malformed input reports,
// and the JSON a Python backend receives.
#include "agent_sdk_core/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::agent_sdk {
namespace {

// The JSON parse is unwrapped here, so the text must be valid JSON; the returned result carries
// just the errors of the reader under test. The session helper below works the same way.
record::Result<QueryRequest> query(const char* text) { return read_query_request(json::parse(text).value()); }
record::Result<SessionSpec> session(const char* text) { return read_session_spec(json::parse(text).value()); }
// Gives the writer's output as compact text with sorted keys, which lets the tests compare whole
// strings.
std::string written(const AgentSdkOptions& o) { return json::dump(serialize_options(o).value()); }

// One input text paired with the complete error message expected for it.
struct ErrorCase {
  const char* json;
  const char* error;
};

// Pins the exact wording of reader errors. A wrong JSON type is an "invalid type", while an
// integer outside the range is an "invalid value": 4294967296 is 2^32, one past the largest u32,
// and -1 is below zero, but 2.5 is already the wrong type. Null is refused for flags, lists and
// the permission mode, although it reads as absent for optional fields such as model in the later
// tests.
TEST(QueryRequests, ReadingErrors) {
  // Enumerations may be given as a name or as a map with exactly one key, so an empty map and a
  // map with two keys fail alike. Records may also be given as arrays filled by position, which is
  // why ["Stop"] is reported as length 1 out of 3 and five agent elements exceed the 4 accepted. A
  // system prompt that fits no form gets one general message, with no hint of which field was
  // wrong. The name checks are case-sensitive: "Plan", "stop" and "SSE" are refused.
  const std::vector<ErrorCase> cases = {
      {R"({})", "missing field `prompt`"},
      // The prompt is reported before any option is looked at.
      {R"({"add_dirs": 5})", "missing field `prompt`"},
      {R"({"prompt": 5, "add_dirs": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"prompt": "p", "max_cost_usd": "x"})", "invalid type: string \"x\", expected f64"},
      {R"([])", "invalid type: sequence, expected struct QueryRequest"},
      {R"("hi")", "invalid type: string \"hi\", expected struct QueryRequest"},
      {R"({"prompt": "p", "permission_mode": "Plan"})",
       "unknown variant `Plan`, expected one of `default`, `acceptEdits`, `plan`, `bypassPermissions`"},
      {R"({"prompt": "p", "permission_mode": {"plan": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"prompt": "p", "permission_mode": {}})", "invalid value: map, expected map with a single key"},
      {R"({"prompt": "p", "permission_mode": {"plan": null, "default": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"prompt": "p", "permission_mode": null})", "invalid type: unit value, expected string or map"},
      {R"({"prompt": "p", "permission_mode": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"prompt": "p", "fork_session": null})", "invalid type: unit value, expected a boolean"},
      {R"({"prompt": "p", "allowed_tools": null})", "invalid type: unit value, expected a sequence"},
      {R"({"prompt": "p", "env": []})", "invalid type: sequence, expected a map"},
      {R"({"prompt": "p", "cwd": 1})", "invalid type: integer `1`, expected path string"},
      {R"({"prompt": "p", "max_turns": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt": "p", "max_turns": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt": "p", "max_turns": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"prompt": "p", "system_prompt": {"preset": "claude_code"}})",
       "data did not match any variant of untagged enum SystemPromptConfig"},
      {R"({"prompt": "p", "system_prompt": 5})", "data did not match any variant of untagged enum SystemPromptConfig"},
      {R"({"prompt": "p", "hooks": [{"event": "stop", "handler": {"name": "h"}}]})",
       "unknown variant `stop`, expected one of `PreToolUse`, `PostToolUse`, `UserPromptSubmit`, `Stop`, "
       "`SubagentStop`, `PreCompact`"},
      {R"({"prompt": "p", "hooks": [{"event": "Stop"}]})", "missing field `handler`"},
      {R"({"prompt": "p", "hooks": [{"event": "Stop", "handler": {}}]})", "missing field `name`"},
      {R"({"prompt": "p", "hooks": [["Stop"]]})", "invalid length 1, expected struct HookConfig with 3 elements"},
      {R"({"prompt": "p", "hooks": [5]})", "invalid type: integer `5`, expected struct HookConfig"},
      {R"({"prompt": "p", "agents": {"a": {"description": "d"}}})", "missing field `prompt`"},
      {R"({"prompt": "p", "agents": {"a": ["d", "p", [], null, "x"]}})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"prompt": "p", "permission_policy": {"mode": "allow_list"}})", "missing field `tools`"},
      {R"({"prompt": "p", "permission_policy": {"tools": []}})", "missing field `mode`"},
      {R"({"prompt": "p", "permission_policy": "allow_all"})",
       "invalid type: string \"allow_all\", expected internally tagged enum PermissionPolicy"},
      {R"({"prompt": "p", "permission_policy": {"mode": 4}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"prompt": "p", "permission_policy": {"mode": "maybe"}})",
       "unknown variant `maybe`, expected one of `allow_all`, `deny_all`, `allow_list`, `ask`"},
      {R"({"prompt": "p", "setting_sources": ["user", "cloud"]})",
       "unknown variant `cloud`, expected one of `user`, `project`, `local`"},
      {R"({"prompt": "p", "effort": "extreme"})",
       "unknown variant `extreme`, expected one of `low`, `medium`, `high`, `xhigh`, `max`"},
      {R"({"prompt": "p", "mcp_servers": {"s": {"transport": "SSE", "url": "u"}}})",
       "unknown variant `SSE`, expected one of `stdio`, `sse`, `http`, `in_process`"},
  };
  for (const auto& c : cases) {
    auto r = query(c.json);
    // An error exists to compare only if reading failed, so an input that unexpectedly reads ends
    // the test here and the later cases are not run.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

TEST(QueryRequests, ADuplicateKeyInTextIsRefused) {
  // Uses parse_document and a Node in place of the parse call in the helpers, because the
  // duplicate has to survive parsing for the reader to see and report it.
  auto doc = json::parse_document(R"({"prompt": "a", "prompt": "b"})").value();
  auto r = read_query_request(record::Node(doc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `prompt`");
}

TEST(QueryRequests, WhatReads) {
  // One request covers several lenient rules: the whole number 3 reads as a double, the unknown
  // key temperature and the session key initial_prompt are skipped, an empty map serves as the
  // payload of "plan", and null leaves the model unset. The system prompt array is read by
  // position as type, preset and append; with two elements, append stays empty.
  auto r = query(R"({"prompt": "hi", "max_cost_usd": 3, "temperature": 0.2, "initial_prompt": "ignored",
                     "permission_mode": {"plan": {}}, "model": null, "system_prompt": ["custom", "claude_code"]})")
               .value();
  EXPECT_EQ(r.prompt, "hi");
  EXPECT_EQ(r.max_cost_usd, std::optional<double>(3.0));
  EXPECT_EQ(r.options.permission_mode, PermissionMode::Plan);
  EXPECT_FALSE(r.options.model);
  EXPECT_EQ(r.options.system_prompt, std::optional<SystemPromptConfig>(SystemPromptPreset{"custom", "claude_code", {}}));
  EXPECT_EQ(query(R"({"prompt": "p", "permission_mode": {"plan": null}})")->options.permission_mode, PermissionMode::Plan);
  // 4294967295 is 2^32 - 1, the largest accepted value; the next integer up is among the errors
  // above.
  EXPECT_EQ(query(R"({"prompt": "p", "max_turns": 4294967295})")->options.max_turns, std::optional<std::uint32_t>(4294967295u));
  EXPECT_FALSE(query(R"({"prompt": "p", "max_cost_usd": null})")->max_cost_usd);
  // Tags: "ask" drops a tools list beside it; a number picks the variant.
  EXPECT_EQ(query(R"({"prompt": "p", "permission_policy": {"mode": "ask", "tools": ["x"]}})")->options.permission_policy,
            std::optional<PermissionPolicy>(PolicyAsk{}));
  // Variant numbers count from zero in the order the error message lists the names: allow_all,
  // deny_all, allow_list, ask. So 2 selects the allow list, and unlike "ask" it keeps the tools.
  EXPECT_EQ(query(R"({"prompt": "p", "permission_policy": {"mode": 2, "tools": ["x"]}})")->options.permission_policy,
            std::optional<PermissionPolicy>(PolicyAllowList{{"x"}}));
}

TEST(SessionSpecs, EmptyAndOwnKeys) {
  auto s = session(R"({})").value();
  EXPECT_FALSE(s.initial_prompt);
  EXPECT_EQ(s.options, AgentSdkOptions{});
  // The permission mode is written even when the input did not set it, so an empty spec does not
  // produce an empty object.
  EXPECT_EQ(written(s.options), R"({"permission_mode":"bypassPermissions"})");
  // The keys prompt and max_cost_usd belong to query requests. A session spec passes over them
  // without checking their types, so 5 and "x", which a query would refuse, do no harm here.
  EXPECT_EQ(session(R"({"initial_prompt": "go", "prompt": 5, "max_cost_usd": "x"})")->initial_prompt,
            std::optional<std::string>("go"));
  EXPECT_FALSE(session(R"({"initial_prompt": null})")->initial_prompt);
  EXPECT_EQ(session(R"("go")").error().to_string(), "invalid type: string \"go\", expected struct SessionSpec");
  EXPECT_EQ(session(R"({"initial_prompt": 1})").error().to_string(), "invalid type: integer `1`, expected a string");
}

TEST(OptionsWriter, FormsAndRoundTrips) {
  struct Case {
    const char* options;  // the option keys of a request
    const char* written;
  };
  // What is left out is the unset value, not every empty-looking one. False flags and a null
  // thinking disappear, but max_turns 0, an empty model and an allow list without tools are
  // written. A stdio server gets its empty args and env spelled out. Alternative input forms come
  // out as plain names: transport 3 as "in_process", effort {"max":{}} as "max". Maps such as env
  // and mcp_servers are sorted by key, while lists keep their order and repeats, as in "local",
  // "user", "local".
  const std::vector<Case> cases = {
      {R"({})", R"({"permission_mode":"bypassPermissions"})"},
      {R"({"fork_session": false, "continue_conversation": false})", R"({"permission_mode":"bypassPermissions"})"},
      {R"({"fork_session": true})", R"({"fork_session":true,"permission_mode":"bypassPermissions"})"},
      {R"({"env": {"B": "2", "A": "1"}})", R"({"env":{"A":"1","B":"2"},"permission_mode":"bypassPermissions"})"},
      {R"({"thinking": null})", R"({"permission_mode":"bypassPermissions"})"},
      {R"({"thinking": {"budget": 5, "on": [true]}})",
       R"({"permission_mode":"bypassPermissions","thinking":{"budget":5,"on":[true]}})"},
      {R"({"hooks": [{"event": "Stop", "handler": {"name": "h"}}]})",
       R"({"hooks":[{"event":"Stop","handler":{"name":"h"}}],"permission_mode":"bypassPermissions"})"},
      {R"({"agents": {"r": {"description": "d", "prompt": "p"}}})",
       R"({"agents":{"r":{"description":"d","prompt":"p"}},"permission_mode":"bypassPermissions"})"},
      {R"({"permission_policy": {"mode": "allow_list", "tools": []}})",
       R"({"permission_mode":"bypassPermissions","permission_policy":{"mode":"allow_list","tools":[]}})"},
      {R"({"system_prompt": {"type": "anything", "preset": "claude_code", "append": "x"}})",
       R"({"permission_mode":"bypassPermissions","system_prompt":{"append":"x","preset":"claude_code","type":"anything"}})"},
      {R"({"mcp_servers": {"z": {"transport": "stdio", "command": "c"}, "a": {"transport": 3, "name": "n"}}})",
       R"({"mcp_servers":{"a":{"name":"n","transport":"in_process"},"z":{"args":[],"command":"c","env":{},"transport":"stdio"}},"permission_mode":"bypassPermissions"})"},
      {R"({"setting_sources": ["local", "user", "local"], "effort": {"max": {}}, "max_turns": 0, "model": "",
           "cwd": "/w", "add_dirs": ["/a"], "resume": "r", "sandbox_workspace_id": "sbx", "allowed_tools": ["B", "A"],
           "include_partial_messages": true, "permission_mode": "default", "fallback_model": "f"})",
       R"({"add_dirs":["/a"],"allowed_tools":["B","A"],"cwd":"/w","effort":"max","fallback_model":"f","include_partial_messages":true,"max_turns":0,"model":"","permission_mode":"default","resume":"r","sandbox_workspace_id":"sbx","setting_sources":["local","user","local"]})"},
  };
  for (const auto& c : cases) {
    // Reading goes through a session spec because it has no required key; a query request would
    // demand a prompt in each of these texts.
    auto s = session(c.options);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(s) << c.options << ": " << s.error().to_string();
    EXPECT_EQ(written(s->options), c.written) << c.options;
    // What the writer produces reads back as an equal value.
    auto again = read_session_spec(serialize_options(s->options).value());
    ASSERT_TRUE(again) << c.written;
    // Compares values and not text, since the input may use a form that the writer does not
    // reproduce.
    EXPECT_EQ(again->options, s->options) << c.written;
  }
}

TEST(OptionsWriter, PathsMustBeUtf8) {
  // Runs once for cwd and once for add_dirs, as the two fields must both report the error. The
  // bytes 0xFF and 0xFE cannot occur anywhere in valid UTF-8.
  for (bool in_cwd : {true, false}) {
    AgentSdkOptions o;
    if (in_cwd) {
      o.cwd = std::filesystem::path("/w/\xff");
    } else {
      // The valid path comes first, so the test passes only if the elements after the first are
      // checked too.
      o.add_dirs = {std::filesystem::path("/ok"), std::filesystem::path("\xfe")};
    }
    auto r = serialize_options(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "serialization error: path contains invalid UTF-8 characters");
  }
}

TEST(Enumerations, TheHarnessSpecRecordsFormsAreStricter) {
  // Reading the enumeration directly through record::read refuses an empty map as the payload,
  // though the same {"plan": {}} is accepted inside a query request. Null is accepted by both, so
  // a change to one reader should not be carried over to the other unnoticed.
  auto strict = record::read<PermissionMode>(json::parse(R"({"plan": {}})").value());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "invalid type: map, expected unit");
  EXPECT_EQ(record::read<PermissionMode>(json::parse(R"({"plan": null})").value()).value(), PermissionMode::Plan);
  EXPECT_EQ(record::read<Effort>(json::parse(R"("xhigh")").value()).value(), Effort::Xhigh);
}

}  // namespace
}  // namespace kelvo::agent_sdk
