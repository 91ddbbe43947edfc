/*
 * Pins down how a JSON request turns into a CliRequest: what may be left out, which alternative
 * forms are accepted and what each refusal says. The text goes through parse and then
 * read_request, and the tests look either at the filled fields or, by way of error_of, at the
 * error text. Accepted forms and refusals are tables, so a new case is a new row. Messages are
 * compared in full, so rewording one in the reader needs the same change here.
 */
#include "coding_cli_core/request.hpp"

#include <gtest/gtest.h>

namespace kelvo::coding_cli {
namespace {

// The text must be well-formed JSON, since the parse result is unwrapped without a check. Broken
// JSON is a mistake in the test, not a case for read_request.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Gives the marker "<read>" when the request is accepted, so a table of refusals can also hold a
// row that must pass.
std::string error_of(std::string_view text) {
  auto r = read_request(parse(text));
  return r ? std::string("<read>") : r.error().to_string();
}

// Only vendor and workdir are given. Each default checked here is thus what a caller gets by
// leaving the field out: headless mode, local isolation, and empty or unset for the rest.
TEST(ReadRequest, AMinimalRequestTakesEveryDefault) {
  auto r = read_request(parse(R"({"vendor": "claude", "workdir": "/src"})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->vendor, VendorKind(VendorKind::Claude));
  EXPECT_EQ(r->mode, CliMode::Headless);
  EXPECT_EQ(r->prompt, "");
  EXPECT_EQ(r->workdir, "/src");
  EXPECT_FALSE(r->model);
  EXPECT_TRUE(r->allowed_tools.empty());
  EXPECT_FALSE(r->resume_session);
  EXPECT_TRUE(std::holds_alternative<LocalIsolation>(r->isolation));
  // The optionals are joined with "or", so the check holds only when all three limits are unset.
  // An unset limit is different from a limit of zero.
  EXPECT_FALSE(r->budget.wall_clock || r->budget.max_tokens || r->budget.max_money_micro_usd);
  EXPECT_TRUE(r->metadata.empty());
  const auto& p = r->project;
  EXPECT_FALSE(p.persona || p.project_memory);
  EXPECT_TRUE(p.skills.empty() && p.toolsets.empty());
  EXPECT_TRUE(p.policy.allowed_tools.empty() && p.policy.allowed_models.empty());
  EXPECT_FALSE(p.policy.auto_approve_unrestricted || p.policy.max_tokens_per_call);
}

TEST(ReadRequest, AFullRequestKeepsEveryField) {
  // The numbers sit at the top of their ranges: 255 for priority, 4294967295 for
  // max_tokens_per_call and 18446744073709551615 for max_tokens. A double cannot hold the last one
  // exactly, so it must stay an integer all the way through. The unknown key at the end must be
  // skipped, not refused.
  auto r = read_request(parse(R"J({
    "vendor": {"other": "mytool"}, "mode": {"interactive": null}, "prompt": "p", "workdir": "/w",
    "model": "m", "allowed_tools": ["a", "b"], "resume_session": "s",
    "project": {"persona": {"identity": "I", "salient_traits": ["t"], "style_tone": "calm"},
                "skills": [{"id": "s1", "name": "N", "instruction_fragment": "F", "keywords": ["k"], "priority": 255, "tools": ["x"]}],
                "policy": {"allowed_tools": ["r"], "allowed_models": ["m2"], "auto_approve_unrestricted": true, "max_tokens_per_call": 4294967295},
                "toolsets": [{"id": "ts", "mcp_servers": [{"name": "srv", "command": "c", "args": ["-v"], "env": {"K": "V"}}], "tool_names": ["q"]}],
                "project_memory": "mem"},
    "isolation": {"kind": "docker", "image": "img", "mounts": [{"host_path": "/h", "container_path": "/c", "read_only": true}],
                  "env": {"A": "1"}, "network": "net"},
    "budget": {"wall_clock": 90, "max_tokens": 18446744073709551615, "max_money_micro_usd": 5},
    "metadata": {"z": [1, {"y": null}]}, "unknown": {"deep": true}})J"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->vendor, VendorKind::other("mytool"));
  // The mode was written as a map with a null value, which reads the same as the plain string
  // "interactive".
  EXPECT_EQ(r->mode, CliMode::Interactive);
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->allowed_tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->resume_session, "s");
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(r->project.persona);
  EXPECT_EQ(r->project.persona->style_tone, "calm");
  ASSERT_EQ(r->project.skills.size(), 1u);
  EXPECT_EQ(r->project.skills[0].priority, 255);
  EXPECT_EQ(r->project.policy.max_tokens_per_call, 4294967295u);
  // True here because the single toolset lists one server.
  EXPECT_TRUE(r->project.has_mcp_servers());
  EXPECT_EQ(r->project.toolsets[0].mcp_servers[0].env.at("K"), "V");
  EXPECT_EQ(r->project.project_memory, "mem");
  // get_if gives null when the variant holds another alternative, so the assertion must come
  // before the fields are read.
  auto* docker = std::get_if<DockerIsolation>(&r->isolation);
  ASSERT_NE(docker, nullptr);
  EXPECT_EQ(docker->image, "img");
  ASSERT_EQ(docker->mounts.size(), 1u);
  EXPECT_TRUE(docker->mounts[0].read_only);
  EXPECT_EQ(docker->network, "net");
  // The bare number 90 is taken as whole seconds.
  EXPECT_EQ(r->budget.wall_clock, std::chrono::seconds(90));
  EXPECT_EQ(r->budget.max_tokens, 18446744073709551615ull);
  // Metadata is kept as JSON, so nested arrays, objects and nulls must come back equal to what was
  // sent.
  EXPECT_EQ(r->metadata.at("z"), parse(R"([1, {"y": null}])"));
}

// Covers input that differs in form but is still accepted. Null counts as absent for optional
// fields such as model and persona, and local isolation ignores a stray image. Structs may also be
// arrays filled by position: ["claude", "headless", "p", "/w"] sets vendor, mode, prompt and
// workdir, and the fields after them keep their defaults. A skill without a priority gets 5.
TEST(ReadRequest, AcceptedAlternatives) {
  struct Case {
    const char* text;
    // Each row brings its own check, since the field of interest differs from row to row.
    std::function<bool(const CliRequest&)> check;
  } cases[] = {
      {R"({"vendor": "codex", "workdir": "/w", "mode": "interactive"})", [](auto& r) { return r.mode == CliMode::Interactive; }},
      {R"({"vendor": {"aider": null}, "workdir": "/w"})", [](auto& r) { return r.vendor == VendorKind(VendorKind::Aider); }},
      {R"({"vendor": {"other": ""}, "workdir": "/w"})", [](auto& r) { return r.vendor == VendorKind::other(""); }},
      {R"({"vendor": "claude", "workdir": "/w", "model": null, "resume_session": null})", [](auto& r) { return !r.model; }},
      {R"({"vendor": "claude", "workdir": "/w", "allowed_tools": []})", [](auto& r) { return r.allowed_tools.empty(); }},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "local", "image": "ignored"}})",
       [](auto& r) { return std::holds_alternative<LocalIsolation>(r.isolation); }},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": ["docker", "img"]})",
       [](auto& r) { return std::get<DockerIsolation>(r.isolation).image == "img"; }},
      {R"({"vendor": "claude", "workdir": "/w", "budget": {}})", [](auto& r) { return !r.budget.wall_clock; }},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"persona": null}})", [](auto& r) { return !r.project.persona; }},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"skills": [{"id": "a", "name": "b", "instruction_fragment": "c"}]}})",
       [](auto& r) { return r.project.skills[0].priority == 5; }},
      {R"(["claude", "headless", "p", "/w"])", [](auto& r) { return r.prompt == "p" && r.workdir == "/w"; }},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"skills": [["a", "b", "c"]]}})",
       [](auto& r) { return r.project.skills[0].instruction_fragment == "c"; }},
  };
  for (const auto& c : cases) {
    auto r = read_request(parse(c.text));
    // A refused row ends the test, because there is no request to hand to its check; a failed
    // check below lets the other rows go on.
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_TRUE(c.check(*r)) << c.text;
  }
}

// The wording separates kinds of fault. A number of the right type but out of range is an invalid
// value, as 256 or -1 for a u8, while 1.5 for a u64 is an invalid type. Null is refused where the
// field is not optional, as for prompt, allowed_tools and budget.
TEST(ReadRequest, RefusalsNameWhatIsWrong) {
  // For arrays the length in the message is the number of elements found. The tag of an isolation
  // is not counted, so ["docker"] has length 0. A request of three elements stops at the required
  // workdir, and one of twelve is one more than the eleven fields. An empty array for project is
  // accepted, since all its fields have defaults, hence the "<read>" row.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vendor": "claude"})", "missing field `workdir`"},
      {R"({"workdir": "/w"})", "missing field `vendor`"},
      {R"({"vendor": "Claude", "workdir": "/w"})",
       "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `cursor`, `aider`, `other`"},
      {R"({"vendor": "other", "workdir": "/w"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"vendor": 3, "workdir": "/w"})", "invalid type: integer `3`, expected string or map"},
      {R"({"vendor": {"other": null}, "workdir": "/w"})", "invalid type: unit value, expected a string"},
      {R"({"vendor": {"claude": 1}, "workdir": "/w"})", "invalid type: integer `1`, expected unit"},
      {R"({"vendor": {"claude": null, "codex": null}, "workdir": "/w"})", "invalid value: map, expected map with a single key"},
      {R"({"vendor": {}, "workdir": "/w"})", "invalid value: map, expected map with a single key"},
      {R"({"vendor": "claude", "workdir": "/w", "mode": "Interactive"})",
       "unknown variant `Interactive`, expected `headless` or `interactive`"},
      {R"({"vendor": "claude", "workdir": 5})", "invalid type: integer `5`, expected path string"},
      {R"({"vendor": "claude", "workdir": "/w", "prompt": null})", "invalid type: unit value, expected a string"},
      {R"({"vendor": "claude", "workdir": "/w", "allowed_tools": null})", "invalid type: unit value, expected a sequence"},
      {R"({"vendor": "claude", "workdir": "/w", "allowed_tools": "Read"})",
       "invalid type: string \"Read\", expected a sequence"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker"}})", "missing field `image`"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"image": "x"}})", "missing field `kind`"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "vm"}})",
       "unknown variant `vm`, expected `local` or `docker`"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": 1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": "local"})",
       "invalid type: string \"local\", expected internally tagged enum IsolationSpec"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"skills": [{"id": "a", "name": "b", "instruction_fragment": "c", "priority": 256}]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"skills": [{"id": "a", "name": "b", "instruction_fragment": "c", "priority": -1}]}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"policy": {"max_tokens_per_call": 4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"vendor": "claude", "workdir": "/w", "budget": {"wall_clock": 1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"vendor": "claude", "workdir": "/w", "budget": {"max_tokens": -3}})", "invalid value: integer `-3`, expected u64"},
      {R"({"vendor": "claude", "workdir": "/w", "budget": null})", "invalid type: unit value, expected struct BudgetSpec"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"persona": {}}})", "missing field `identity`"},
      {R"({"vendor": "claude", "workdir": "/w", "project": []})", "<read>"},
      {R"({"vendor": "claude", "workdir": "/w", "project": 1})", "invalid type: integer `1`, expected struct ConceptProjection"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"toolsets": [{"id": "t", "mcp_servers": [{"name": "n"}]}]}})",
       "missing field `command`"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"toolsets": [{"id": "t", "mcp_servers": [{"name": "n", "command": "c", "env": {"K": 1}}]}]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker", "image": "i", "mounts": [["/h"]]}})",
       "invalid length 1, expected struct DockerMount with 3 elements"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": ["docker"]})",
       "invalid length 0, expected struct variant IsolationSpec::Docker with 4 elements"},
      {R"(["claude", "headless", "p"])", "invalid length 3, expected struct CliRequest with 11 elements"},
      {R"(["claude", "headless", "p", "/w", null, [], null, {}, {"kind": "local"}, {}, {}, 1])",
       "invalid length 12, expected fewer elements in array"},
      {R"({"vendor": "claude", "workdir": "/w", "project": {"skills": [["a", "b"]]}})",
       "invalid length 2, expected struct SkillSnapshot with 6 elements"},
      {"null", "invalid type: unit value, expected struct CliRequest"},
      {R"({"vendor": "claude", "workdir": "/w", "metadata": []})", "invalid type: sequence, expected a map"},
  };
  // error_of returns a std::string, so this compares the characters and not two pointers. The
  // row's text is printed on a mismatch to show which case failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(text), expected) << text;
}

}  // namespace
}  // namespace kelvo::coding_cli
