/*
 * Checks how a folder of YAML files becomes a list of hooks, and how the text of a hook's phase is
 * parsed. The loading tests write files into a temporary folder, call load_hooks on it and inspect
 * either the hooks or the error. Loading keeps the phase as plain text, so an unknown word passes
 * there and is refused only by parse_hook_when.
 */
#include <gtest/gtest.h>

#include "host/hook_definition.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::TempRoot;
using testing::write_file;
namespace fs = std::filesystem;

TEST(LoadHooks, DefaultsNamesAndSkippedEntries) {
  TempRoot tmp;
  fs::path dir = tmp / "hooks";
  write_file(dir / "on_reply.yaml", "");
  write_file(dir / "a.b.yml", "when: weird\nmatch: {tool: shell, 1: dropped}\ncall: ~\n");
  write_file(dir / "Z.yaml", "event: first\nbudget: {ms: 5}\n");
  write_file(dir / "upper.YAML", "event: skipped\n");
  write_file(dir / ".yaml", "event: skipped\n");
  write_file(dir / "notes.txt", "x");
  fs::create_directories(dir / "sub.yaml");
  fs::create_symlink(dir / "gone.yaml", dir / "broken.yaml");
  auto hooks = load_hooks(dir);
  ASSERT_TRUE(hooks) << hooks.error().to_string();
  // Three of the eight entries load. Left out are the upper-case extension, the name with nothing
  // before .yaml, the text file, the folder and the dangling link, none of them as an error.
  ASSERT_EQ(hooks->size(), 3u);
  EXPECT_EQ((*hooks)[0].event, "first");  // "Z.yaml" sorts before lower-case names
  EXPECT_EQ(json::dump((*hooks)[0].budget), R"({"ms":5})");
  // Without an `event` key the event is the file name minus its last extension, so a.b.yml gives
  // a.b.
  EXPECT_EQ((*hooks)[1].event, "a.b");
  EXPECT_EQ((*hooks)[1].when, "weird");
  EXPECT_EQ(json::dump((*hooks)[1].match_), R"({"tool":"shell"})");
  EXPECT_EQ(json::dump((*hooks)[1].call), "{}");
  EXPECT_EQ((*hooks)[2].event, "on_reply");
  EXPECT_EQ((*hooks)[2].when, "post");
  EXPECT_EQ((*hooks)[2].source_path, dir / "on_reply.yaml");
  // A folder that does not exist means no hooks, not an error.
  EXPECT_TRUE(load_hooks(tmp / "absent")->empty());
}

TEST(LoadHooks, Errors) {
  TempRoot tmp;
  fs::path file = tmp / "hooks/h.yaml";
  // Only the top-level error names the file. An explicit !!map tag is refused even though a
  // mapping follows it.
  const std::pair<const char*, std::string> cases[] = {
      {"- a\n", "invalid hook at " + file.string() + ": top-level must be a YAML mapping"},
      {"match: [a]\n", "agent spec error: match/call/budget must be mappings"},
      {"call: 3\n", "agent spec error: match/call/budget must be mappings"},
      {"budget: !!map {a: 1}\n", "agent spec error: match/call/budget must be mappings"},
  };
  for (const auto& [text, expected] : cases) {
    write_file(file, text);
    auto r = load_hooks(tmp / "hooks");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), expected);
  }
  // A repeated key is a Yaml error, a different kind of failure from the shape errors above.
  write_file(file, "a: 1\na: 2\n");
  EXPECT_EQ(load_hooks(tmp / "hooks").error().kind(), HostErrorKind::Yaml);
}

// match, call and budget keep their string-keyed entries, also beside a key of another kind
// with the same text, in either order, and the entries after an empty block scalar.
TEST(LoadHooks, SectionsKeepTheirStringKeyedEntries) {
  TempRoot tmp;
  // `~` is a null key, whose text could be confused with the quoted 'null'. In either order the
  // value kept must be s, never n.
  const std::pair<const char*, const char*> cases[] = {
      {"match:\n  'null': s\n  ~: n\n", R"({"null":"s"})"},
      {"match:\n  ~: n\n  'null': s\n", R"({"null":"s"})"},
      {"match:\n  \"1\": s\n  1: n\n  tool: x\n", R"({"1":"s","tool":"x"})"},
      {"match:\n  note: |\n  tool: x\n", R"({"note":"","tool":"x"})"},
  };
  for (const auto& [text, match] : cases) {
    write_file(tmp / "hooks/h.yaml", text);
    auto hooks = load_hooks(tmp / "hooks");
    ASSERT_TRUE(hooks) << text << hooks.error().to_string();
    ASSERT_EQ(hooks->size(), 1u);
    EXPECT_EQ(json::dump((*hooks)[0].match_), match) << text;
  }
}

TEST(HookWhen, ParsesExactlyThreeTexts) {
  EXPECT_EQ(*parse_hook_when("pre"), HookWhen::Pre);
  EXPECT_EQ(*parse_hook_when("both"), HookWhen::Both);
  EXPECT_STREQ(to_string(HookWhen::Post), "post");
  // Neither case nor surrounding space is forgiven, and the error quotes the text as given.
  for (const char* bad : {"Pre", " post", "", "after"}) {
    auto r = parse_hook_when(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("bad when `") + bad + "`");
  }
}

}  // namespace
}  // namespace kelvo::host
