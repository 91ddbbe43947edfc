// What a crash in the middle of a whole-file write leaves behind: the writer is killed at
// each of its system calls in turn, and the folder may never hold more than one temporary
// file, however many crashes came before.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/kill_points.hpp"
#include "../../support/temp_files.hpp"
#include "core/file.hpp"

namespace kelvo::file {
namespace {

using kelvo::testing::read_file;
using kelvo::testing::run_killed_at;
using kelvo::testing::TempRoot;
using kelvo::testing::write_file;

// Hidden temporary files of the writers below `dir` (every folder level).
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tmp-", 0) == 0) out.push_back(fs::relative(e.path(), dir).string());
  }
  return out;
}

// A name that looks like a writer's temporary file (".tmp-" and a UUID).
std::string temp_name(char fill) { return ".tmp-" + std::string(8, fill) + "-0000-4000-8000-" + std::string(12, fill); }

struct CrashCase {
  const char* name;
  bool without_tmpfile;
};

class WholeFileCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(WholeFileCrash, AReplacingWriteKilledAnywhereLeavesTheOldOrNewFileAndOneTemporaryAtMost) {
  TempRoot root;
  const fs::path target = root / "CURRENT";
  write_file(target, "old");
  int stop = 1;
  for (;; ++stop) {
    ASSERT_LT(stop, 400) << "the write never ended";
    auto run = run_killed_at(stop, [&] { return write_atomic(target, "new") ? 1 : 0; }, GetParam().without_tmpfile);
    const std::string now = read_file(target);
    ASSERT_TRUE(now == "old" || now == "new") << "stop " << stop << ": " << now;
    ASSERT_LE(temporaries(root.path()).size(), 1u) << "stop " << stop;
    if (!run.killed) {
      ASSERT_EQ(run.exit_code, 0);
      break;
    }
  }
  EXPECT_GT(stop, 5);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(temporaries(root.path()).empty());
}

TEST_P(WholeFileCrash, APlacingWriteKilledAnywhereLeavesOneTemporaryAtMost) {
  TempRoot root;
  int stop = 1;
  for (;; ++stop) {
    ASSERT_LT(stop, 400) << "the write never ended";
    // Each attempt places a file of its own, as checkpoints do.
    const fs::path target = root / (std::to_string(stop) + ".json");
    auto run = run_killed_at(stop, [&] {
      auto placed = place_new(target, "{}");
      return placed && *placed ? 0 : 1;
    },
                             GetParam().without_tmpfile);
    if (fs::exists(target)) {
      ASSERT_EQ(read_file(target), "{}") << "stop " << stop;
    }
    // An unnamed temporary file never has a name to leave behind.
    ASSERT_LE(temporaries(root.path()).size(), GetParam().without_tmpfile ? 1u : 0u) << "stop " << stop;
    if (!run.killed) {
      ASSERT_EQ(run.exit_code, 0);
      break;
    }
  }
  EXPECT_GT(stop, 5);
  EXPECT_TRUE(temporaries(root.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, WholeFileCrash,
                         ::testing::Values(CrashCase{"unnamed", false}, CrashCase{"named", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The next write removes what crashed writers left, but never a temporary file that a live
// writer still holds, nor anything that merely resembles one.
TEST(WholeFileLeftovers, TheNextWriteRemovesStaleTemporariesOnly) {
  TempRoot root;
  const fs::path stale = root / temp_name('a');
  const fs::path live = root / temp_name('b');
  const fs::path empty = root / temp_name('c');  // made, and its writer killed before it locked it
  const fs::path folder = root / temp_name('d');
  const fs::path link = root / temp_name('e');
  const fs::path mine = root / ".tmp-notes";
  for (const auto& p : {stale, live, mine}) write_file(p, "content");
  write_file(empty, "");
  fs::create_directory(folder);
  write_file(root / "elsewhere", "kept");
  fs::create_symlink(root / "elsewhere", link);
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    // A writer that has just made its file and not locked it yet holds the folder's lock.
    const int starting = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(starting, 0);
    ASSERT_EQ(::flock(starting, LOCK_SH), 0);
    ASSERT_FALSE(write_atomic(root / "CURRENT", "x"));
    ::close(starting);
  }
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : {live, empty, folder, mine, root / "elsewhere"}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(live), "content");

  ::close(held);  // the writer is gone now, and nobody is starting
  ASSERT_FALSE(write_atomic(root / "CURRENT", "y"));
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(empty));
  for (const auto& p : {folder, mine, root / "elsewhere"}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read_file(root / "CURRENT"), "y");
}

}  // namespace
}  // namespace kelvo::file
