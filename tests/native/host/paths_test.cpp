/*
 * Checks where a host keeps its files and the helpers that read and write them. The first tests
 * settle the root from environment variables and "~", then the paths joined below it. The next
 * ones cover the check on names used as path components and the creation and listing of folders,
 * where that check keeps agent ids from leading outside the root. The last group covers reading,
 * atomic writing, listing and appending. Tests that touch the disk work in a temporary folder of
 * their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/files.hpp"
#include "host/paths.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::ScopedEnv;
using testing::TempRoot;
using testing::write_file;
namespace fs = std::filesystem;

TEST(HostRoot, DefaultRootFromEnvironment) {
  // An unset variable and an empty one differ. Without KELVO_HOST_ROOT the root falls back to HOME
  // and then to /tmp, while an empty value is taken as given and yields an empty path.
  struct Case {
    std::optional<std::string> root, home;
    const char* expected;
  } cases[] = {
      {std::nullopt, "/home/u", "/home/u/.kelvo/host"},
      {std::nullopt, std::nullopt, "/tmp/.kelvo/host"},
      {"/srv/h", "/home/u", "/srv/h"},
      {"~/hosts/a", "/home/u", "/home/u/hosts/a"},
      {"~", "/home/u", "/home/u"},
      {"", "/home/u", ""},
      {std::nullopt, "/home/\xff", "/tmp/.kelvo/host"},  // HOME that is not Unicode
  };
  for (const auto& c : cases) {
    ScopedEnv root("KELVO_HOST_ROOT", c.root);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(default_root().native(), c.expected) << c.root.value_or("<unset>");
  }
}

// A "~" is replaced only when it is the whole path or is directly followed by "/". "~other/x"
// stays as it is, and so does a "~" further along the path.
TEST(HostRoot, TildeExpansionOnlyForTheHomeForms) {
  ScopedEnv home("HOME", "/home/u");
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/u"},     {"~/", "/home/u/"},        {"~/a/b", "/home/u/a/b"},
      {"~other/x", "~other/x"}, {"/a/~/b", "/a/~/b"}, {"/abs", "/abs"},
      {"rel/~", "rel/~"},   {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(expand_tilde(in).native(), out) << in;
  // HostPaths expands its root, AgentPaths does not, so code that builds AgentPaths directly has
  // to expand the tilde first.
  EXPECT_EQ(HostPaths("~/h").root().native(), "/home/u/h");
  EXPECT_EQ(AgentPaths("~/h", "a").dir().native(), "~/h/agents/a");  // stored unchanged
}

TEST(HostPathsLayout, AccessorsJoinUnderTheRoot) {
  HostPaths h("/h/");
  // The comparison is on native() text because path equality goes by components and would let a
  // doubled slash pass. The root "/h/" must give exactly one slash here.
  EXPECT_EQ(h.config_yaml().native(), "/h/config.yaml");
  EXPECT_EQ(h.agents_md().native(), "/h/AGENTS.md");
  EXPECT_EQ(h.events_jsonl().native(), "/h/events.jsonl");
  EXPECT_EQ(h.registry_dir().native(), "/h/registry");
  EXPECT_EQ(h.mcp_dir().native(), "/h/mcp");
  AgentPaths a = h.agent("ada");
  EXPECT_EQ(a.dir().native(), "/h/agents/ada");
  EXPECT_EQ(a.agent_yaml().native(), "/h/agents/ada/agent.yaml");
  EXPECT_EQ(a.checkpoints_dir().native(), "/h/agents/ada/state/checkpoints");
  EXPECT_EQ(a.memory_db().native(), "/h/agents/ada/state/memory.db");
}

TEST(PlainNames, RefusesEverythingThatIsNotOneComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "../x", "x/"}) {
    auto r = check_plain_name(bad, "agent id");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), HostErrorKind::AgentSpec);
    EXPECT_NE(r.error().to_string().find("is not a plain name"), std::string::npos);
  }
  // The length is passed explicitly, since a plain literal would end at the embedded NUL and test
  // only "a".
  EXPECT_FALSE(check_plain_name(std::string_view("a\0b", 3), "id"));
  // Only the exact names "." and ".." are special, so "..." and "a..b" pass. Valid UTF-8 is not
  // required here either, though list_agent_ids leaves such names out.
  for (const char* good : {"ada", ".hidden", "a..b", "...", "a b", "\xff"}) EXPECT_TRUE(check_plain_name(good, "id")) << good;
  // The third argument sets the error kind; the calls above without it got AgentSpec.
  EXPECT_EQ(check_plain_name("..", "skill id", HostErrorKind::Registry).error().to_string(),
            "registry error: skill id `..` is not a plain name: must not be `.` or `..`");
}

// The six folders are the root itself and the five below it. The second ensure() must accept
// folders that already exist.
TEST(HostPathsEnsure, CreatesExactlySixFoldersAndIsIdempotent) {
  TempRoot tmp;
  HostPaths h(tmp / "root");
  ASSERT_TRUE(h.ensure());
  ASSERT_TRUE(h.ensure());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h.root())) names.push_back(e.path().filename());
  // A directory iterator gives entries in no specified order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "channels", "crons", "registry", "tools"}));
}

TEST(HostPathsEnsure, FirstFolderThatCannotBeCreatedIsTheError) {
  TempRoot tmp;
  // A plain file stands where a folder belongs. The checks below rely on the creation order
  // channels, crons, tools: the first is kept and not rolled back, the last is never reached.
  write_file(tmp / "root/crons", "a file in the way");
  auto r = HostPaths(tmp / "root").ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostErrorKind::Io);
  EXPECT_EQ(r.error().path(), tmp / "root/crons");
  EXPECT_TRUE(fs::is_directory(tmp / "root/channels"));  // made before the failure
  EXPECT_FALSE(fs::exists(tmp / "root/tools"));
}

TEST(AgentPathsEnsure, CreatesTheAgentTree) {
  TempRoot tmp;
  AgentPaths a(tmp.path(), "ada");
  ASSERT_TRUE(a.ensure());
  for (const char* d : {"skills", "hooks", "state", "state/threads", "state/checkpoints"}) {
    EXPECT_TRUE(fs::is_directory(a.dir() / d)) << d;
  }
  // ensure() makes folders only and does not write a definition file.
  EXPECT_FALSE(fs::exists(a.agent_yaml()));
}

TEST(AgentPathsEnsure, RefusesIdsThatWouldLeaveTheAgentsFolder) {
  TempRoot tmp;
  for (const char* bad : {"..", "../../outside", "/abs", ""}) {
    auto r = AgentPaths(tmp / "root", bad).ensure();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), HostErrorKind::AgentSpec);
  }
  // From root/agents, "../../outside" would land in exactly this place. That the root is missing
  // too shows that the id is checked before any folder is made.
  EXPECT_FALSE(fs::exists(tmp / "outside"));
  EXPECT_FALSE(fs::exists(tmp / "root"));
}

TEST(ListAgentIds, KeepsRealFoldersWithPlainUtf8NamesInByteOrder) {
  TempRoot tmp;
  HostPaths h(tmp.path());
  EXPECT_TRUE(h.list_agent_ids().empty());  // no agents folder
  // "no-yaml" is kept, as a folder needs no agent.yaml to be listed. The dot name and the name
  // that is not UTF-8 are dropped.
  for (const char* d : {"zed", "Bob", "ada", ".hidden", "no-yaml", "\xff\xfe"}) fs::create_directories(h.agents_dir() / d);
  write_file(h.agents_dir() / "file.txt", "x");
  // The link points to a real folder and still must not be listed, otherwise one agent would
  // appear under two ids.
  fs::create_directory_symlink(h.agents_dir() / "ada", h.agents_dir() / "link");
  // Byte order puts capitals first: "B" is 0x42, "a" is 0x61.
  EXPECT_EQ(h.list_agent_ids(), (std::vector<std::string>{"Bob", "ada", "no-yaml", "zed"}));
}

TEST(HostFiles, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempRoot tmp;
  fs::path f = tmp / "config.yaml";
  ASSERT_TRUE(write_atomic(f, "version: 1\n"));
  // The second text is shorter, 5 bytes after 11, so any rest of the old content would show.
  ASSERT_TRUE(write_atomic(f, "v: 2\n"));
  EXPECT_EQ(testing::read_file(f), "v: 2\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
  auto missing_dir = write_atomic(tmp / "nope/x.yaml", "x");
  ASSERT_FALSE(missing_dir);
  // A missing parent folder is not created, and the error names the requested target.
  EXPECT_EQ(missing_dir.error().path(), tmp / "nope/x.yaml");
}

TEST(HostFiles, ReadingRefusesTextThatIsNotUtf8) {
  TempRoot tmp;
  write_file(tmp / "bad.md", "a\xff");
  auto r = read_text(tmp / "bad.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostErrorKind::Io);
  // The result has two layers: an error for a failed read, and an empty optional inside a success
  // when there is no regular file, be it absent or a folder.
  auto absent = read_text_if_file(tmp / "none.md");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  fs::create_directory(tmp / "dir.md");
  EXPECT_FALSE(*read_text_if_file(tmp / "dir.md"));
}

TEST(HostFiles, ListingAbsentFolderIsEmptyAndAFileIsAnError) {
  TempRoot tmp;
  EXPECT_TRUE(list_dir(tmp / "absent")->empty());
  write_file(tmp / "f", "x");
  auto r = list_dir(tmp / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), tmp / "f");
  write_file(tmp / "d/b.yaml", "");
  write_file(tmp / "d/a.tar.gz", "");
  write_file(tmp / "d/.rc", "");
  auto listed = list_dir(tmp / "d");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, ".rc");
  EXPECT_TRUE((*listed)[0].dot);
  // A leading dot does not start an extension, so ".rc" has none; of "a.tar.gz" only the last
  // suffix counts.
  EXPECT_EQ((*listed)[0].extension(), "");
  EXPECT_EQ((*listed)[1].extension(), "gz");
  EXPECT_EQ((*listed)[2].stem(), "b");
}

TEST(HostFiles, AppendAddsWholeLines) {
  TempRoot tmp;
  // The first call creates the file, and each call adds the line feed itself, so records are
  // passed without one.
  ASSERT_TRUE(append_record(tmp / "events.jsonl", "{\"a\":1}"));
  ASSERT_TRUE(append_record(tmp / "events.jsonl", "{\"b\":2}"));
  EXPECT_EQ(testing::read_file(tmp / "events.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
}

}  // namespace
}  // namespace kelvo::host
