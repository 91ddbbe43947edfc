/*
 * Tests how an agent's folder on disk becomes a loaded agent. Each test writes small YAML and
 * Markdown files under a temporary root, builds a loader from that root's configuration and checks
 * the fields or the error that come back. parse covers the folder and the form of its files, while
 * load goes on to settle the model, limits, skill set and persona. Wrongly typed optional values
 * mostly fall back to defaults, whereas broken files are errors.
 */
#include <gtest/gtest.h>

#include "host/agent_definition.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::TempRoot;
using testing::write_file;
namespace fs = std::filesystem;

// googletest builds a new fixture for each test, so each one starts with its own temporary root.
class AgentLoading : public ::testing::Test {
 protected:
  // A configuration passed here stays on disk for later calls in the same test; null leaves the
  // root as it is. The configuration is dereferenced unchecked, so it must load, which it also
  // does when no config.yaml exists.
  AgentLoader loader(const char* config_yaml = nullptr) {
    if (config_yaml != nullptr) write_file(tmp_ / "config.yaml", config_yaml);
    return AgentLoader(*HostConfig::load(tmp_.path()));
  }
  // Takes the name of the folder, which can differ from the agent's id when agent.yaml sets one.
  fs::path agent(const char* id) { return tmp_ / "agents" / id; }
  TempRoot tmp_;
};

TEST_F(AgentLoading, OnlyAModelGivesEveryDefault) {
  write_file(agent("ada") / "agent.yaml", "model: m1\n");
  auto a = loader().load("ada");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->agent_id, "ada");
  EXPECT_EQ(a->model, "m1");
  EXPECT_EQ(a->max_iterations, 8u);
  EXPECT_EQ(a->token_budget, 8000u);
  EXPECT_EQ(a->time_budget_ms, 60000u);
  EXPECT_EQ(a->money_budget_usd, 1.0);
  // Derived from the agent's id by adding "-skills".
  EXPECT_EQ(a->skillset.id, "ada-skills");
  EXPECT_EQ(a->skillset.version.to_string(), "0.1.0");
  EXPECT_FALSE(a->persona);
  EXPECT_TRUE(a->rules.empty());
  EXPECT_TRUE(a->memory_facts.empty());
  EXPECT_EQ(a->user_profile, "");
  EXPECT_EQ(a->skill_count(), 0u);
  EXPECT_TRUE(a->definition.hooks.empty());
}

TEST_F(AgentLoading, WrongKindsFallBackAndLargeCountsSaturate) {
  // A negative count, a quoted number and a fraction are not taken as counts, so these three
  // limits get their defaults of 8, 8000 and 60000. The whole number 3 is accepted as a money
  // amount of 3.0.
  write_file(agent("a") / "agent.yaml",
             "model: ''\nid: other\nmax_iterations: -3\ntoken_budget: \"100\"\ntime_budget_ms: 2.5\nmoney_budget_usd: 3\n"
             "skillset_version: v1.2\n7: numeric key\n");
  auto a = loader("default_model: fallback\n").load("a");
  ASSERT_TRUE(a) << a.error().to_string();
  // The configured default applies only when the key is absent, so "fallback" must not appear
  // here.
  EXPECT_EQ(a->model, "");  // an empty model is still a model
  EXPECT_EQ(a->agent_id, "other");
  // The id from the file names the agent, but the paths keep the folder's name, since that is
  // where its files are.
  EXPECT_EQ(a->definition.paths.agent_id(), "a");
  EXPECT_EQ(a->skillset.id, "other-skills");
  EXPECT_EQ(a->max_iterations, 8u);
  EXPECT_EQ(a->token_budget, 8000u);
  EXPECT_EQ(a->time_budget_ms, 60000u);
  EXPECT_EQ(a->money_budget_usd, 3.0);
  // The definition keeps the text as written, while the skill set needs a semantic version. As
  // v1.2 is not one, the version falls back to 0.1.0.
  EXPECT_EQ(a->definition.skillset_version(), "v1.2");
  EXPECT_EQ(a->skillset.version.to_string(), "0.1.0");
  // The integer key 7 is left out of the spec and not turned into text.
  EXPECT_FALSE(a->definition.spec_yaml.contains("7"));

  // 4294967296 is 2^32, one more than 32 bits hold. Cut to 32 bits it would become 0, a limit
  // allowing no iteration at all, so it has to be clamped to 4294967295.
  write_file(agent("big") / "agent.yaml", "model: m\nmax_iterations: 4294967296\ntoken_budget: 99999999999\n");
  auto big = loader().load("big");
  EXPECT_EQ(big->max_iterations, 4294967295u);  // not wrapped to 0
  EXPECT_EQ(big->token_budget, 4294967295u);
}

TEST_F(AgentLoading, AnAliasedKeyIsAStringKey) {
  // The anchor marks the value "model", and the alias then uses that text as a key. The blank
  // before the colon matters, because YAML allows a colon inside an alias name.
  write_file(agent("ada") / "agent.yaml", "x: &m model\n*m : gpt-4o\n");
  auto a = loader().load("ada");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->model, "gpt-4o");
  EXPECT_EQ(json::dump(a->definition.spec_yaml), R"({"model":"gpt-4o","x":"model"})");
}

// agent.yaml keeps every entry after an empty block scalar, and of two top-level keys with the
// same text the string-keyed entry, whichever comes later.
TEST_F(AgentLoading, EmptyBlockScalarsAndKeysOfOneTextInTheSpec) {
  // The first two rows place an empty block scalar before another entry, which must still be read.
  // A plain | without lines gives an empty string, while |+ keeps trailing blank lines and so
  // gives one newline. The other rows pair a string key with an integer, boolean or null key of
  // the same text.
  const std::pair<const char*, const char*> cases[] = {
      {"model: m\npersona:\n  bio: |\n  name: Ada\ntools:\n  - >-\n  - search\n",
       R"({"model":"m","persona":{"bio":"","name":"Ada"},"tools":["","search"]})"},
      {"persona:\n  bio: |+\n\n  # later\n  name: Ada\nmodel: m\n", R"({"model":"m","persona":{"bio":"\n","name":"Ada"}})"},
      {"model: m\n'1': s\n1: n\n", R"({"1":"s","model":"m"})"},
      {"model: m\n1: n\n'1': s\n", R"({"1":"s","model":"m"})"},
      {"model: m\n\"true\": s\ntrue: n\n", R"({"model":"m","true":"s"})"},
      {"model: m\n~: n\n'null': s\n", R"({"model":"m","null":"s"})"},
  };
  for (const auto& [yaml, spec] : cases) {
    write_file(agent("ada") / "agent.yaml", yaml);
    auto a = loader().load("ada");
    ASSERT_TRUE(a) << yaml << a.error().to_string();
    EXPECT_EQ(a->model, "m") << yaml;
    EXPECT_EQ(json::dump(a->definition.spec_yaml), spec) << yaml;
  }
}

TEST_F(AgentLoading, ModelComesFromConfigurationOrFails) {
  // A file with only a comment counts as an empty mapping, not as a fault. It therefore gets as
  // far as the search for a model, and fails there only while the configuration names none.
  write_file(agent("ada") / "agent.yaml", "# nothing but a comment\n");
  auto none = loader().load("ada");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "agent spec error: agent ada: no `model` in agent.yaml and no `default_model` in config.yaml");
  auto from_config = loader("default_model: m2\n").load("ada");
  ASSERT_TRUE(from_config);
  EXPECT_EQ(from_config->model, "m2");
  EXPECT_TRUE(from_config->definition.spec_yaml.empty());
}

TEST_F(AgentLoading, FolderAndSpecErrors) {
  // One loader serves all the rows, although folders and files are added after it was built.
  auto l = loader();
  EXPECT_EQ(l.parse("ghost").error().to_string(),
            "agent `ghost` not found at " + agent("ghost").string());
  // The checks have an order: the folder must exist, then agent.yaml, then its top level must be a
  // mapping. Each has its own message with the path concerned.
  fs::create_directories(agent("empty"));
  EXPECT_EQ(l.parse("empty").error().to_string(), "agent spec error: missing " + (agent("empty") / "agent.yaml").string());
  write_file(agent("list") / "agent.yaml", "- a\n");
  EXPECT_EQ(l.parse("list").error().to_string(),
            "agent spec error: " + (agent("list") / "agent.yaml").string() + ": top-level must be a YAML mapping");
  // A second document makes the file an error; the first is not quietly used.
  write_file(agent("two") / "agent.yaml", "model: a\n---\nmodel: b\n");
  EXPECT_EQ(l.parse("two").error().kind(), HostErrorKind::Yaml);
  // A file cut short is not read as whole.
  write_file(agent("cut") / "agent.yaml", "model: \"gpt-4\n");
  EXPECT_EQ(l.parse("cut").error().kind(), HostErrorKind::Yaml);
  write_file(agent("cut") / "agent.yaml", "enabled: true\nmodel gpt-4\n");
  EXPECT_EQ(l.parse("cut").error().kind(), HostErrorKind::Yaml);
  write_file(agent("bad-soul") / "agent.yaml", "model: a\n");
  // The front matter is valid YAML but a list where a mapping is needed, and this is reported as a
  // Markdown error, not a YAML one.
  write_file(agent("bad-soul") / "SOUL.md", "---\n- x\n---\n");
  EXPECT_EQ(l.parse("bad-soul").error().kind(), HostErrorKind::Markdown);
  write_file(agent("bad-hook") / "agent.yaml", "model: a\n");
  write_file(agent("bad-hook") / "hooks/h.yaml", "match: [1]\n");
  EXPECT_EQ(l.parse("bad-hook").error().to_string(), "agent spec error: match/call/budget must be mappings");
}

TEST_F(AgentLoading, IdsThatLeaveTheAgentsFolderAreRefused) {
  // With this file in place the ".." row would find a complete spec, so only a check of the id
  // itself can make it fail.
  write_file(tmp_ / "agent.yaml", "model: m\n");  // what "agents/.." would reach
  // "." and the empty id would name the agents folder itself. "/etc" is absolute, and joining an
  // absolute path with std::filesystem discards everything to its left.
  for (const char* bad : {"..", ".", "", "../agents", "/etc"}) {
    auto r = loader().parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), HostErrorKind::AgentSpec) << bad;
  }
}

TEST_F(AgentLoading, FilesBecomeRulesFactsProfileSkillsAndPersona) {
  fs::path dir = agent("ada");
  // The pre-release and build parts must both survive into the version.
  write_file(dir / "agent.yaml", "model: m1\nskillset_version: 1.4.0-rc.1+b7\n");
  // Bullets starting with - or * become rules without their marker, while the heading and the
  // plain line are dropped. MEMORY.md below shows + as a third marker.
  write_file(dir / "RULES.md", "# Rules\n- be brief\nnot a rule\n* cite sources\n");
  write_file(dir / "MEMORY.md", "+ likes tea\n");
  write_file(dir / "USER.md", "\n  Grace  \n");
  // Of the three traits the bare string is skipped, leaving two. "calm" has only a label and gets
  // weight 1 and an empty description. The verbosity of 1000 is clamped to 255.
  write_file(dir / "SOUL.md",
             "---\nidentity: Ada\ntraits: [plain, {label: calm}, {label: sharp, weight: 2, description: d}]\n"
             "style: {tone: warm, verbosity: 1000}\nmetadata: {framework: f1}\n---\nI am Ada.\n");
  write_file(dir / "skills/s1/SKILL.md", "---\nkeywords: [x]\npriority: 2\nmemory_namespace: [n]\n---\nfrag\n");
  auto a = loader().load("ada");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->rules, (std::vector<std::string>{"be brief", "cite sources"}));
  EXPECT_EQ(a->memory_facts, (std::vector<std::string>{"likes tea"}));
  // The profile is kept exactly as written, with its blank line and surrounding spaces.
  EXPECT_EQ(a->user_profile, "\n  Grace  \n");
  EXPECT_EQ(a->skillset.version.to_string(), "1.4.0-rc.1+b7");
  ASSERT_EQ(a->skill_ids(), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(a->skillset.skills[0].instruction_fragment, "frag\n");
  EXPECT_EQ(a->skillset.skills[0].priority, 2);
  // The file gives a list for memory_namespace, so the field stays unset and the skill still
  // loads.
  EXPECT_FALSE(a->skillset.skills[0].memory_namespace);
  ASSERT_TRUE(a->persona);
  EXPECT_EQ(a->persona_identity(), "Ada");
  EXPECT_EQ(a->persona_tone(), "warm");
  EXPECT_EQ(a->persona->style.verbosity, 255);
  EXPECT_EQ(a->persona->metadata.framework, "f1");
  // Must be an ASSERT, because the lines below index both traits.
  ASSERT_EQ(a->persona->salient_traits.size(), 2u);
  EXPECT_EQ(a->persona->salient_traits[0].label, "calm");
  EXPECT_EQ(a->persona->salient_traits[0].weight, 1.0f);
  EXPECT_EQ(a->persona->salient_traits[0].description, "");
  EXPECT_EQ(a->persona->salient_traits[1].weight, 2.0f);
}

TEST_F(AgentLoading, SoulBodyWithoutFrontMatterGivesABarePersona) {
  write_file(agent("ada") / "agent.yaml", "model: m\n");
  write_file(agent("ada") / "SOUL.md", "Just prose.\n");
  auto a = loader().load("ada");
  ASSERT_TRUE(a->persona);
  // Without front matter the identity falls back to the agent's id.
  EXPECT_EQ(a->persona->identity, "ada");
  EXPECT_TRUE(a->persona->salient_traits.empty());
  EXPECT_FALSE(a->persona->style.tone);
  EXPECT_FALSE(a->persona->style.register_);
  EXPECT_FALSE(a->persona->metadata.framework);
  // The file still exists but holds only white space, and that counts as having no persona.
  write_file(agent("ada") / "SOUL.md", " \n\n");
  EXPECT_FALSE(loader().load("ada")->persona);
}

TEST_F(AgentLoading, EveryCallReadsTheFolderAgain) {
  // The same loader is used throughout on purpose: a list or spec remembered from an earlier call
  // would show here as a missing "ada" or as the old model m1.
  auto l = loader();
  EXPECT_TRUE(l.agent_ids().empty());
  write_file(agent("ada") / "agent.yaml", "model: m1\n");
  EXPECT_EQ(l.agent_ids(), (std::vector<std::string>{"ada"}));
  EXPECT_EQ(l.load("ada")->model, "m1");
  write_file(agent("ada") / "agent.yaml", "model: m2\n");
  EXPECT_EQ(l.load("ada")->model, "m2");
}

}  // namespace
}  // namespace kelvo::host
