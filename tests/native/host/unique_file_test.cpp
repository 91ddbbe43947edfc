/*
 * Checks that files placed under a name never replace what is already there, whether the name is
 * derived from a stamp or given in full. The first two tests call place_unique_file and
 * place_new_file directly and inspect names, contents and permissions. The last one goes through
 * write_checkpoint from several threads and reads the results back with list_checkpoints and
 * checkpoint_from_json.
 */
#include "host/unique_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "host/branching.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

TEST(UniqueFile, ASecondFileWithTheSameStampGetsASuffixThatSortsAfterIt) {
  TempRoot root;
  auto first = place_unique_file(root.path(), "1700000000000", ".md", "one");
  auto second = place_unique_file(root.path(), "1700000000000", ".md", "two");
  auto third = place_unique_file(root.path(), "1700000000000", ".md", "three");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, root.path() / "1700000000000.md");
  EXPECT_EQ(*second, root.path() / "1700000000000_0001.md");
  EXPECT_EQ(*third, root.path() / "1700000000000_0002.md");
  // The order rests on '.' (0x2E) sorting before '_' (0x5F): the names are equal up to that
  // character.
  EXPECT_LT(first->filename().string(), second->filename().string());
  EXPECT_LT(second->filename().string(), third->filename().string());
  // The next millisecond still sorts after every suffixed name.
  EXPECT_LT(third->filename().string(), std::string("1700000000001.md"));
  EXPECT_EQ(read_file(*first), "one");
  EXPECT_EQ(read_file(*third), "three");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3);
}

TEST(UniqueFile, PlaceNewFileNeverReplacesAndKeepsTheMode) {
  TempRoot root;
  const auto target = root.path() / "suite.yaml";
  auto placed = place_new_file(target, "first", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  placed = place_new_file(target, "second");
  ASSERT_TRUE(placed);
  // A taken name is not an error: the call succeeds and yields false, and the old content stays.
  EXPECT_FALSE(*placed);
  EXPECT_EQ(read_file(target), "first");
  // A dangling link counts as something there.
  fs::create_symlink(root.path() / "nowhere", root.path() / "link.yaml");
  EXPECT_FALSE(*place_new_file(root.path() / "link.yaml", "x"));
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
  // A missing folder is an Io error naming the target.
  auto missing = place_new_file(root.path() / "absent" / "x.yaml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HostErrorKind::Io);
  EXPECT_EQ(missing.error().path(), root.path() / "absent" / "x.yaml");
}

TEST(UniqueFile, ConcurrentCheckpointWritersNeverReplaceEachOther) {
  TempRoot root;
  AgentPaths paths(root.path(), "ada");
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!write_checkpoint(paths, "main", json::Value{{"t", t}, {"i", i}})) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto files = list_checkpoints(paths, "main");
  ASSERT_TRUE(files);
  // Four threads with 25 writes each must leave 100 files; a replaced file would lower the count.
  ASSERT_EQ(files->size(), static_cast<std::size_t>(kThreads * kEach));
  // Each writer stores its own (t, i) pair, so 100 distinct pairs show that no checkpoint was lost
  // or written twice.
  std::set<std::pair<int, int>> seen;
  for (const auto& f : *files) {
    auto cp = checkpoint_from_json(read_file(f), f);
    ASSERT_TRUE(cp) << f;
    seen.emplace(cp->working_memory["t"].get<int>(), cp->working_memory["i"].get<int>());
    // Each file names itself.
    EXPECT_NE(read_file(f).find(f.string()), std::string::npos);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kelvo::host
