/*
 * Checks agent branches kept as plain files. A branch is a folder under the agent's checkpoints
 * folder, a checkpoint is a JSON file in it named after its millisecond timestamp, and a file
 * called CURRENT holds the current branch id. Writing and forking add checkpoints, switching
 * rewrites CURRENT, and pruning and deleting remove files. Reading goes by file name, so the name
 * and not the stored timestamp decides which checkpoint is newest. Forking needs a checkpoint in
 * the source branch, and comparing needs one on both sides.
 */
#include "host/branching.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// Gives each test a new root and one agent, `ada`, so nothing carries over between tests. The root
// must be declared before the paths, which are built from it.
class Branches : public ::testing::Test {
 protected:
  TempRoot root;
  AgentPaths paths{root.path(), "ada"};
  // Joins the id without checking it, so use it only with ids that are plain folder names.
  fs::path branch(std::string_view id) const { return paths.checkpoints_dir() / std::string(id); }
  // Places a file by hand, which lets a test choose names and contents that write_checkpoint would
  // not produce.
  void put(std::string_view branch_id, std::string_view name, const std::string& text) {
    write_file(branch(branch_id) / std::string(name), text);
  }
  // Builds a checkpoint with just the four fields a reader needs; head, parent and path are left
  // out. Doubled braces are how fmt writes a literal brace. The branch id goes in unescaped, so it
  // must not need JSON escaping.
  static std::string file_for(std::string_view branch_id, std::uint64_t ts, const json::Value& wm) {
    return fmt::format(R"({{"branch_id":"{}","agent_id":"ada","ts_ms":{},"working_memory":{}}})", branch_id, ts,
                       json::dump(wm));
  }
};

TEST_F(Branches, WriteStoresPrettyJsonInFieldOrderAndReadsBack) {
  // The working memory is given with `b` before `a`, and `y` as 1.0, to show below that nested
  // keys get sorted and that the fraction is not shortened to 1.
  auto cp = write_checkpoint(paths, "main", json::Value{{"b", 1}, {"a", {{"z", true}, {"y", 1.0}}}},
                             json::Value("head-1"), std::string("origin"));
  ASSERT_TRUE(cp) << cp.error().to_string();
  EXPECT_EQ(cp->agent_id, "ada");
  ASSERT_TRUE(cp->path);
  EXPECT_EQ(*cp->path, branch("main") / (std::to_string(cp->ts_ms) + ".json"));
  const std::string text = read_file(*cp->path);
  EXPECT_EQ(text, fmt::format(R"({{
  "branch_id": "main",
  "agent_id": "ada",
  "ts_ms": {},
  "working_memory": {{
    "a": {{
      "y": 1.0,
      "z": true
    }},
    "b": 1
  }},
  "thread_head": "head-1",
  "parent_branch": "origin",
  "path": "{}"
}})",
                              cp->ts_ms, cp->path->string()));
  auto latest = latest_checkpoint(paths, "main");
  // The result wraps an optional: a false outer value is a failure, an empty inner one means the
  // branch has no checkpoint. Both must be checked before the double dereference.
  ASSERT_TRUE(latest && *latest);
  EXPECT_TRUE(json::strict_equal((*latest)->working_memory, cp->working_memory));
  EXPECT_EQ((*latest)->thread_head, json::Value("head-1"));
  EXPECT_EQ((*latest)->parent_branch, "origin");
}

TEST_F(Branches, CheckpointsInOneMillisecondAllSurviveInWriteOrder) {
  std::vector<Checkpoint> written;
  // Writes this close together can fall in one millisecond. A name taken straight from the clock
  // would then repeat and overwrite the earlier file, so each write needs a name of its own.
  for (int i = 0; i < 20; ++i) {
    auto cp = write_checkpoint(paths, "fast", json::Value{{"i", i}});
    ASSERT_TRUE(cp) << cp.error().to_string();
    written.push_back(*cp);
  }
  auto files = list_checkpoints(paths, "fast");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 20u);
  // The listing goes by name, so matching it with the write order proves that each new name sorts
  // after the one before, even when the clock has not moved.
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ((*files)[i], *written[i].path) << i;
  auto latest = latest_checkpoint(paths, "fast");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->working_memory, (json::Value{{"i", 19}}));
  EXPECT_EQ((*latest)->path, written.back().path);
}

TEST_F(Branches, LatestIsTheGreatestNameAndReportsWhereItWasRead) {
  put("main", "100.json", file_for("main", 100, 1));
  put("main", "150.json", file_for("main", 150, 2));
  // As text this name sorts after 150.json, so it would be picked as the newest if files that are
  // not checkpoints were considered.
  put("main", "notes.txt", "x");
  auto latest = latest_checkpoint(paths, "main");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->ts_ms, 150u);
  // Names compare as text: 9.json sorts after 150.json. Its stored path is not believed.
  put("main", "9.json", R"({"branch_id":"main","agent_id":"ada","ts_ms":9,"working_memory":3,"path":"/elsewhere"})");
  latest = latest_checkpoint(paths, "main");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->ts_ms, 9u);
  EXPECT_EQ((*latest)->path, branch("main") / "9.json");
  EXPECT_FALSE((*latest)->thread_head);
  EXPECT_FALSE((*latest)->parent_branch);

  put("only-notes", "notes.txt", "x");
  // A folder without checkpoints and a folder that does not exist give the same answer: success
  // with an empty optional. Fork and diff, by contrast, report a branch without checkpoints as an
  // error.
  for (const char* b : {"only-notes", "missing"}) {
    auto none = latest_checkpoint(paths, b);
    ASSERT_TRUE(none) << b;
    EXPECT_FALSE(*none) << b;
  }
}

TEST_F(Branches, MalformedCheckpointFilesAreJsonErrorsNamingTheFile) {
  // Each text breaks one rule: a required field is absent, a field appears twice, or something
  // follows the closing brace.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"branch_id":"b","agent_id":"ada","working_memory":1})", "missing field `ts_ms`"},
      {R"({"branch_id":"b","agent_id":"ada","ts_ms":1,"ts_ms":2,"working_memory":1})", "duplicate field `ts_ms`"},
      {R"({"branch_id":"b","agent_id":"ada","ts_ms":1,"working_memory":1} x)", "trailing characters"},
  };
  for (const auto& [text, fragment] : cases) {
    // The same name is reused, so each round replaces the last text and the branch holds one file
    // to read.
    put("bad", "1.json", text);
    auto r = latest_checkpoint(paths, "bad");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Json);
    EXPECT_EQ(r.error().path(), branch("bad") / "1.json");
    EXPECT_NE(r.error().to_string().find(fragment), std::string::npos) << r.error().to_string();
  }
}

TEST_F(Branches, CurrentBranchDefaultsToMainAndIsTrimmed) {
  // No CURRENT file exists yet, so the answer is the default and not an error.
  auto cur = current_branch(paths);
  ASSERT_TRUE(cur);
  EXPECT_EQ(*cur, "main");
  // Switching does not need the branch to exist: `exp` has no folder here. The id is stored bare,
  // with no newline.
  ASSERT_TRUE(switch_branch(paths, "exp"));
  EXPECT_EQ(read_file(paths.checkpoints_dir() / "CURRENT"), "exp");
  EXPECT_EQ(*current_branch(paths), "exp");
  write_file(paths.checkpoints_dir() / "CURRENT", " exp2\n");
  EXPECT_EQ(*current_branch(paths), "exp2");
  auto branches = list_branches(paths);
  ASSERT_TRUE(branches);
  EXPECT_TRUE(branches->empty());  // CURRENT is a file, and no branch was written
}

TEST_F(Branches, ForkCopiesTheNewestStateAndNamesItsParent) {
  // With nothing to copy the fork fails, and the message names the source branch, not the new one.
  auto none = fork_branch(paths, "main", "exp");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "branching error: no checkpoint to fork from in `main`");

  ASSERT_TRUE(write_checkpoint(paths, "main", json::Value{{"step", 1}}));
  ASSERT_TRUE(write_checkpoint(paths, "main", json::Value{{"step", 2}}, json::Value{{"msg", 7}}));
  // The fork writes its own checkpoint in `exp`, carrying over both the memory and the thread head
  // of step 2, the later of the two writes.
  auto fork = fork_branch(paths, "main", "exp");
  ASSERT_TRUE(fork) << fork.error().to_string();
  EXPECT_EQ(fork->branch_id, "exp");
  EXPECT_EQ(fork->parent_branch, "main");
  EXPECT_EQ(fork->working_memory, (json::Value{{"step", 2}}));
  EXPECT_EQ(fork->thread_head, (json::Value{{"msg", 7}}));
  // Forking does not switch; the caller has to do that separately.
  EXPECT_EQ(*current_branch(paths), "main");
  // Sorted by name, not by age: `main` was written first but comes second.
  EXPECT_EQ(*list_branches(paths), (std::vector<std::string>{"exp", "main"}));
}

TEST_F(Branches, PruneKeepsTheNewestEntries) {
  // All names have three digits, so text order and number order agree here.
  for (int ts : {100, 200, 300, 400, 500}) put("main", std::to_string(ts) + ".json", file_for("main", ts, ts));
  // The number is how many entries to keep, not how many to remove: five files less 2 kept means
  // 100, 200 and 300 go.
  auto removed = prune_branch(paths, "main", 2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  auto left = list_checkpoints(paths, "main");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<fs::path>{branch("main") / "400.json", branch("main") / "500.json"}));
  // Keeping none empties the branch but leaves its folder.
  EXPECT_EQ(*prune_branch(paths, "main", 0), 2u);
  EXPECT_TRUE(fs::is_directory(branch("main")));
  // Pruning a branch that does not exist counts as nothing removed, not as a failure.
  EXPECT_EQ(*prune_branch(paths, "missing", 0), 0u);
  // A sub-folder counts as an entry but is not removed.
  fs::create_directories(branch("mixed") / "0-folder");
  put("mixed", "5.json", file_for("mixed", 5, 5));
  // Both entries are over the limit of 0, but the result counts only what was deleted, so it is 1.
  EXPECT_EQ(*prune_branch(paths, "mixed", 0), 1u);
  EXPECT_TRUE(fs::is_directory(branch("mixed") / "0-folder"));
}

// Every entry of the branch folder counts, checkpoint file or not, oldest name first: a
// temporary file a crash left, notes kept beside the checkpoints, a sub-folder (counted but
// never removed). keep 0 removes every file.
TEST_F(Branches, PruneCountsEveryEntryOfTheBranchFolder) {
  for (int ts : {100, 200, 300}) put("main", std::to_string(ts) + ".json", file_for("main", ts, ts));
  put("main", "notes.txt", "mine");
  put("main", ".tmp-0b7c2f9e-1f0a-4c1d-9a55-2d4f6e8a0c13", file_for("main", 400, 400));
  fs::create_directories(branch("main") / "0-folder");
  // In name order: .tmp-..., 0-folder, 100.json, 200.json, 300.json, notes.txt.
  EXPECT_EQ(*prune_branch(paths, "main", 3), 2u);
  EXPECT_EQ(*list_checkpoints(paths, "main"), (std::vector<fs::path>{branch("main") / "200.json",
                                                                      branch("main") / "300.json"}));
  EXPECT_EQ((*latest_checkpoint(paths, "main"))->ts_ms, 300u);

  // Four entries are left, one of them the folder, so three files go.
  EXPECT_EQ(*prune_branch(paths, "main", 0), 3u);
  std::vector<std::string> left;
  // The folder is walked directly because list_checkpoints would not show leftovers that are not
  // checkpoints.
  for (const auto& e : fs::directory_iterator(branch("main"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"0-folder"});
}

// A branch folder that is a symbolic link is no branch: pruning it removes nothing, in the
// root or outside it.
TEST_F(Branches, PruneFollowsNoLink) {
  TempRoot outside;
  write_file(outside / "1.json", file_for("x", 1, 1));
  write_file(outside / "2.json", file_for("x", 2, 2));
  // The link is placed inside this folder, so it has to exist first; no checkpoint was written
  // that would have created it.
  fs::create_directories(paths.checkpoints_dir());
  fs::create_directory_symlink(outside.path(), branch("linked"));
  EXPECT_EQ(*prune_branch(paths, "linked", 0), 0u);
  EXPECT_TRUE(fs::exists(outside / "1.json"));
  EXPECT_TRUE(fs::exists(outside / "2.json"));
  EXPECT_TRUE(list_branches(paths)->empty());
}

// CURRENT is the current-branch file's name: a branch of that name would replace it.
TEST_F(Branches, CurrentIsNoBranchId) {
  // Sets up a CURRENT file with a known value, so that a refused call which still touched it would
  // show at the end.
  ASSERT_TRUE(switch_branch(paths, "exp"));
  auto refused = write_checkpoint(paths, "CURRENT", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "branching error: branch id `CURRENT` is reserved for the current-branch file");
  EXPECT_FALSE(switch_branch(paths, "CURRENT"));
  EXPECT_FALSE(fork_branch(paths, "exp", "CURRENT"));
  // Force lifts the guard on `main`, not the reservation of this name.
  EXPECT_FALSE(delete_branch(paths, "CURRENT", true));
  EXPECT_FALSE(prune_branch(paths, "CURRENT", 0));
  EXPECT_TRUE(fs::is_regular_file(paths.checkpoints_dir() / "CURRENT"));
  EXPECT_EQ(*current_branch(paths), "exp");
  ASSERT_TRUE(switch_branch(paths, "main"));
  EXPECT_EQ(*current_branch(paths), "main");
}

TEST_F(Branches, SwitchingKeepsTheCurrentFilesMode) {
  ASSERT_TRUE(switch_branch(paths, "exp"));
  const fs::path current = paths.checkpoints_dir() / "CURRENT";
  // Owner-only access differs from what a new file gets under the common umask 022, which is
  // rw-r--r--. A switch that put a new file in place without carrying the mode over would
  // therefore fail here.
  fs::permissions(current, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(switch_branch(paths, "main"));
  EXPECT_EQ(fs::status(current).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(current), "main");
}

TEST_F(Branches, DeleteRefusesMainWithoutForce) {
  ASSERT_TRUE(write_checkpoint(paths, "main", 1));
  auto refused = delete_branch(paths, "main", false);
  ASSERT_FALSE(refused);
  // The guard is on the name `main`, and refusing leaves the folder and its checkpoint in place.
  EXPECT_EQ(refused.error().to_string(), "branching error: refusing to delete `main` without force");
  EXPECT_TRUE(fs::is_directory(branch("main")));
  ASSERT_TRUE(delete_branch(paths, "main", true));
  EXPECT_FALSE(fs::exists(branch("main")));
  // Deleting a branch that never existed succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(delete_branch(paths, "never-was", false));
}

TEST_F(Branches, IdsThatLeaveTheirFolderAreRefusedBeforeAnythingIsTouched) {
  // Something worth keeping one level up: ".." as a branch id names the state folder.
  write_file(paths.state_dir() / "keep.txt", "precious");
  ASSERT_TRUE(write_checkpoint(paths, "main", 1));
  // The ids name the parent, the folder itself, nothing at all, a nested folder and a place
  // several levels up. Joined to the checkpoints folder, none of them gives a direct child of it.
  for (const char* id : {"..", ".", "", "a/b", "../../.."}) {
    SCOPED_TRACE(id);
    // Force is on, which shows that it does not get past the id check.
    auto del = delete_branch(paths, id, true);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind(), HostErrorKind::Branching);
    EXPECT_FALSE(write_checkpoint(paths, id, 1));
    EXPECT_FALSE(prune_branch(paths, id, 0));
    EXPECT_FALSE(switch_branch(paths, id));
    EXPECT_FALSE(fork_branch(paths, "main", id));
    EXPECT_FALSE(diff_branches(paths, id, "main"));
  }
  // The agent name becomes a path component as well, so it is held to the same rule as a branch
  // id.
  AgentPaths escaping(root.path(), "..");
  EXPECT_FALSE(write_checkpoint(escaping, "main", 1));
  EXPECT_EQ(read_file(paths.state_dir() / "keep.txt"), "precious");
  // The one checkpoint written before the loop is still the only one, so neither the refused forks
  // from `main` nor the refused prunes changed it.
  EXPECT_EQ(list_checkpoints(paths, "main")->size(), 1u);
}

TEST_F(Branches, DiffComparesTopLevelKeysByStrictEquality) {
  // Both branches are empty here, and the first argument is the one reported.
  auto missing = diff_branches(paths, "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "branching error: no checkpoint in branch `a`");

  ASSERT_TRUE(write_checkpoint(paths, "a", json::Value{{"x", 1}, {"y", 2}, {"n", 1}, {"same", {1, 2}}}));
  missing = diff_branches(paths, "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "branching error: no checkpoint in branch `b`");

  ASSERT_TRUE(write_checkpoint(paths, "b", json::Value{{"y", 3}, {"z", 4}, {"n", 1.0}, {"same", {1, 2}}}));
  // The direction is from `a` to `b`. `x` exists only in `a` and counts as removed, `z` only in
  // `b` and counts as added, `n` and `y` differ in value, and `same` is equal and appears nowhere.
  auto d = diff_branches(paths, "a", "b");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->added_keys, std::vector<std::string>{"z"});
  EXPECT_EQ(d->removed_keys, std::vector<std::string>{"x"});
  ASSERT_EQ(d->changed_keys.size(), 2u);
  // Changed keys come in key order: `n` is ahead of `y` although it was written after it.
  EXPECT_EQ(d->changed_keys[0].key, "n");  // 1 and 1.0 differ
  EXPECT_EQ(d->changed_keys[1].key, "y");
  EXPECT_EQ(d->changed_keys[1].a, json::Value(2));
  EXPECT_EQ(d->changed_keys[1].b, json::Value(3));

  // A value that is not an object counts as having no keys, so going from a list to a map shows
  // `k` as added and nothing as removed, without an error.
  auto list_vs_map = diff_working_memory(json::Value::array({1, 2}), json::Value{{"k", 1}});
  EXPECT_EQ(list_vs_map.added_keys, std::vector<std::string>{"k"});
  EXPECT_TRUE(list_vs_map.removed_keys.empty());
}

}  // namespace
}  // namespace kelvo::host
