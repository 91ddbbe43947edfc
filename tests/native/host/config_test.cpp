/*
 * Checks how host settings are read from config.yaml in the root folder and written back as YAML.
 * Loading is lenient about content: an absent file gives defaults, and most known keys of the
 * wrong kind are treated as unset. It is strict about structure: a wrong shape at the top level or
 * among the providers is an error. Unknown string keys are collected in an extra object, both at
 * the top level and per provider, so they survive a load and a save.
 */
#include <gtest/gtest.h>

#include "host/config.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::TempRoot;
using testing::write_file;

// The version is 1 and not 0 when nothing sets it; the rest is empty.
void expect_defaults(const HostConfig& c) {
  EXPECT_EQ(c.version, 1u);
  EXPECT_FALSE(c.default_agent);
  EXPECT_FALSE(c.default_model);
  EXPECT_TRUE(c.providers.empty());
  EXPECT_TRUE(c.extra.empty());
}

TEST(HostConfig, AbsentEmptyCommentOnlyAndFolderGiveDefaults) {
  TempRoot tmp;
  auto none = HostConfig::load(tmp.path());
  ASSERT_TRUE(none);
  expect_defaults(*none);
  // Loading must not create the file it did not find.
  EXPECT_FALSE(std::filesystem::exists(tmp / "config.yaml"));
  for (const char* text : {"", "# only a comment\n"}) {
    write_file(tmp / "config.yaml", text);
    auto c = HostConfig::load(tmp.path());
    ASSERT_TRUE(c) << c.error().to_string();
    expect_defaults(*c);
  }
  // A second root is needed because the first already holds a regular file by this name. A folder
  // in its place counts as no file, not as a read error.
  TempRoot other;
  std::filesystem::create_directory(other / "config.yaml");
  expect_defaults(*HostConfig::load(other.path()));
}

TEST(HostConfig, KnownKeysOfTheWrongKindFallBack) {
  TempRoot tmp;
  // A negative, a fractional and a quoted number all fall back to 1. A whole number too large for
  // 32 bits is held at the largest value instead: 99999999999 becomes 4294967295.
  const std::pair<const char*, std::uint32_t> versions[] = {
      {"version: -1", 1}, {"version: 2.5", 1}, {"version: \"3\"", 1}, {"version: 7", 7}, {"version: 99999999999", 4294967295u}};
  for (auto [text, expected] : versions) {
    write_file(tmp / "config.yaml", text);
    EXPECT_EQ(HostConfig::load(tmp.path())->version, expected) << text;
  }
  // One bad value costs only its own key: the model stays unset while the agent on the next line
  // is still read.
  write_file(tmp / "config.yaml", "default_model: 5\ndefault_agent: ada\n");
  auto c = HostConfig::load(tmp.path());
  EXPECT_FALSE(c->default_model);
  EXPECT_EQ(c->default_agent, "ada");
}

TEST(HostConfig, ProvidersAndExtras) {
  TempRoot tmp;
  // The keys are out of order on purpose for the checks on the written text, and a numeric key
  // stands at both levels.
  write_file(tmp / "config.yaml",
             "zeta: [1, 2]\nproviders:\n  main:\n    kind: openai\n    base_url: http://x\n    timeout: 30\n    7: dropped\n"
             "    api_key_env: 12\nalpha: {b: 1}\n3: numeric key dropped\n");
  auto c = HostConfig::load(tmp.path());
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(c->providers.size(), 1u);
  const ProviderConfig& p = c->providers.at("main");
  EXPECT_EQ(p.name, "main");
  EXPECT_EQ(p.kind, "openai");
  EXPECT_EQ(p.base_url, "http://x");
  // A known key of the wrong kind is unset and is not moved to the extras either, as the next
  // check shows: only `timeout` is there.
  EXPECT_FALSE(p.api_key_env);
  EXPECT_EQ(json::dump(p.extra), R"({"timeout":30})");
  EXPECT_EQ(json::dump(c->extra), R"({"alpha":{"b":1},"zeta":[1,2]})");

  auto yaml = c->to_yaml_string();
  ASSERT_TRUE(yaml);
  // The written order is fixed: version, providers, then the extras by name. `zeta` came first in
  // the file and is now last.
  EXPECT_LT(yaml->find("version"), yaml->find("providers"));
  EXPECT_LT(yaml->find("providers"), yaml->find("alpha"));
  EXPECT_LT(yaml->find("alpha"), yaml->find("zeta"));
  write_file(tmp / "config.yaml", *yaml);
  auto again = HostConfig::load(tmp.path());
  ASSERT_TRUE(again) << *yaml;
  // Saving loses nothing that was loaded; the numeric keys were already gone before the first
  // comparison.
  EXPECT_EQ(*again, *c);
}

TEST(HostConfig, AliasedKeysAreKept) {
  TempRoot tmp;
  // An anchor names a node and an alias repeats it, here as a key: `*k` stands for `team`, so the
  // line reads as `team: research`, and `*t` repeats the key `timeout` from the other provider.
  // The space before the colon is needed because a colon can be part of an alias name.
  write_file(tmp / "config.yaml", "x: &k team\n*k : research\nproviders:\n  main: {kind: openai, &t timeout: 30}\n"
                                  "  other: {kind: x, *t : 5}\n");
  auto c = HostConfig::load(tmp.path());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(json::dump(c->extra), R"({"team":"research","x":"team"})");
  EXPECT_EQ(json::dump(c->providers.at("other").extra), R"({"timeout":5})");
}

TEST(HostConfig, DefaultsWriteOnlyTheVersion) {
  TempRoot tmp;
  // Unset fields and empty maps are left out, not written as null or as empty entries.
  EXPECT_EQ(*HostConfig::load(tmp.path())->to_yaml_string(), "version: 1\n");
}

// An empty block scalar ends where the next key of its mapping begins, at every level: the
// keys after it are read, not taken as its text.
TEST(HostConfig, AnEmptyBlockScalarKeepsTheKeysAfterIt) {
  TempRoot tmp;
  struct Case {
    const char* yaml;
    const char* notes;  // the provider's extra
    const char* extra;  // the top level's extra
  };
  // The rows go through literal, folded, stripped and kept scalars, a comment line in between, and
  // a scalar as a list item. Only `>+` keeps the blank line after it, so its value is one newline;
  // the others are empty.
  const Case cases[] = {
      {"providers:\n  main:\n    notes: |\n    kind: openai\n    base_url: http://x\n", R"({"notes":""})", "{}"},
      {"providers:\n  main:\n    notes: >\n    kind: openai\n    base_url: http://x\n", R"({"notes":""})", "{}"},
      {"providers:\n  main:\n    notes: |-\n    kind: openai\n    base_url: http://x\n", R"({"notes":""})", "{}"},
      {"providers:\n  main:\n    notes: >+\n\n    kind: openai\n    base_url: http://x\n", R"({"notes":"\n"})", "{}"},
      {"providers:\n  main:\n    notes: |\n    # why\n    kind: openai\n    base_url: http://x\n", R"({"notes":""})",
       "{}"},
      {"team:\n  bio: |\n  tags:\n    - |\n    - b\nproviders:\n  main:\n    kind: openai\n    base_url: http://x\n",
       "{}", R"({"team":{"bio":"","tags":["","b"]}})"},
  };
  for (const auto& c : cases) {
    write_file(tmp / "config.yaml", c.yaml);
    auto config = HostConfig::load(tmp.path());
    ASSERT_TRUE(config) << c.yaml << config.error().to_string();
    // Stops the test if the provider was lost, since at() throws for a missing name.
    ASSERT_EQ(config->providers.count("main"), 1u) << c.yaml;
    const ProviderConfig& p = config->providers.at("main");
    EXPECT_EQ(p.kind, "openai") << c.yaml;
    EXPECT_EQ(p.base_url, "http://x") << c.yaml;
    EXPECT_EQ(json::dump(p.extra), c.notes) << c.yaml;
    EXPECT_EQ(json::dump(config->extra), c.extra) << c.yaml;
  }
}

// Keys of another kind than a string are dropped even where a string key has the same text,
// in either order, at both levels; a provider name of another kind is still refused.
TEST(HostConfig, AStringKeyStaysBesideAKeyOfAnotherKindWithItsText) {
  TempRoot tmp;
  struct Case {
    const char* first;
    const char* second;
    const char* extra;
  };
  // Unquoted `1`, `true` and `~` are a number, a boolean and a null, while the quoted forms are
  // strings. In each pair the string key with value `s` stays, whichever comes first. The last row
  // has no string key, so nothing is left.
  const Case cases[] = {
      {"'1': s", "1: n", R"({"1":"s"})"},          {"1: n", "'1': s", R"({"1":"s"})"},
      {"\"true\": s", "true: n", R"({"true":"s"})"}, {"true: n", "\"true\": s", R"({"true":"s"})"},
      {"'null': s", "~: n", R"({"null":"s"})"},     {"~: n", "'null': s", R"({"null":"s"})"},
      {"1: n", "2: m", "{}"},
  };
  for (const auto& c : cases) {
    const std::string top = std::string(c.first) + "\n" + c.second + "\n";
    write_file(tmp / "config.yaml", top);
    auto config = HostConfig::load(tmp.path());
    ASSERT_TRUE(config) << top << config.error().to_string();
    EXPECT_EQ(json::dump(config->extra), c.extra) << top;
    // The same two lines are used again, indented to sit beside `kind`, so both levels are held to
    // one rule.
    const std::string provider = std::string("providers:\n  p:\n    kind: k\n    ") + c.first +
                                 "\n    " + c.second + "\n";
    write_file(tmp / "config.yaml", provider);
    auto nested = HostConfig::load(tmp.path());
    ASSERT_TRUE(nested) << provider << nested.error().to_string();
    EXPECT_EQ(json::dump(nested->providers.at("p").extra), c.extra) << provider;
  }
  for (const char* text : {"providers:\n  1: {kind: a}\n  '1': {kind: b}\n",
                           "providers:\n  '1': {kind: b}\n  1: {kind: a}\n"}) {
    write_file(tmp / "config.yaml", text);
    auto config = HostConfig::load(tmp.path());
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().to_string(), "host config error: provider key must be a string") << text;
  }
}

TEST(HostConfig, StructuralErrors) {
  TempRoot tmp;
  std::string file = (tmp / "config.yaml").string();
  // Only the top-level message carries the file path; the others name the key or provider at
  // fault. The escaped bytes are the UTF-8 form of a right arrow.
  const std::pair<const char*, std::string> cases[] = {
      {"- a\n- b\n", "host config error: " + file + ": top-level must be a YAML mapping"},
      {"providers: [a]\n", "host config error: `providers` must be a mapping of name \xE2\x86\x92 provider config"},
      {"providers:\n  1: {kind: x}\n", "host config error: provider key must be a string"},
      {"providers:\n  p: text\n", "host config error: provider `p` must be a mapping"},
      {"providers:\n  p: {kind: 3}\n", "host config error: provider `p` is missing a string `kind`"},
  };
  for (const auto& [text, expected] : cases) {
    write_file(tmp / "config.yaml", text);
    auto c = HostConfig::load(tmp.path());
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().to_string(), expected);
  }
  // A repeated key, a second document and an unclosed list are faults of the YAML itself. They are
  // reported under the Yaml kind with the path as a separate value.
  for (const char* text : {"a: 1\na: 2\n", "a: 1\n---\nb: 2\n", "a: [\n"}) {
    write_file(tmp / "config.yaml", text);
    auto c = HostConfig::load(tmp.path());
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().kind(), HostErrorKind::Yaml) << text;
    EXPECT_EQ(c.error().path(), tmp / "config.yaml");
  }
}

TEST(HostConfig, RootIsTildeExpanded) {
  // Sets HOME for this test, so the expected path does not depend on who runs it.
  testing::ScopedEnv home("HOME", "/nonexistent-home");
  auto c = HostConfig::load("~/h");
  // The folder does not exist, yet loading succeeds, because an absent file means defaults.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->paths.root(), "/nonexistent-home/h");
}

}  // namespace
}  // namespace kelvo::host
