// The host's whole-file writers killed at each of their system calls in turn: however many
// crashes came before, no folder holds more than one temporary file, and the write that
// finally completes leaves none.
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/kill_points.hpp"
#include "host/artifact_cache.hpp"
#include "host/branching.hpp"
#include "host/cron.hpp"
#include "host/files.hpp"
#include "host/paths.hpp"
#include "host/unique_file.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

// The hidden temporary files below `root`, by folder.
std::map<fs::path, int> temporaries_by_folder(const fs::path& root) {
  std::map<fs::path, int> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) ++out[e.path().parent_path()];
  }
  return out;
}

struct HostWriter {
  const char* name;
  std::function<bool(const fs::path& root)> write;  // true when it succeeded
};

class HostWriterCrash : public ::testing::TestWithParam<HostWriter> {};

TEST_P(HostWriterCrash, KilledAnywhereItLeavesOneTemporaryPerFolderAtMost) {
  const auto& writer = GetParam();
  // With unnamed temporary files, then as on a file system without them.
  for (bool without_tmpfile : {false, true}) {
    SCOPED_TRACE(without_tmpfile ? "named" : "unnamed");
    TempRoot root;
    ASSERT_TRUE(writer.write(root.path()));  // the folders exist, and a replacing write has a file to replace
    int stop = 1;
    for (;; ++stop) {
      ASSERT_LT(stop, 600) << "the write never ended";
      auto run = kelvo::testing::run_killed_at(stop, [&] { return writer.write(root.path()) ? 0 : 1; },
                                               without_tmpfile);
      for (const auto& [folder, count] : temporaries_by_folder(root.path()))
        ASSERT_LE(count, 1) << "stop " << stop << " in " << folder;
      if (!run.killed) {
        ASSERT_EQ(run.exit_code, 0) << "stop " << stop;
        break;
      }
    }
    EXPECT_GT(stop, 5);
    EXPECT_TRUE(temporaries_by_folder(root.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostWriterCrash,
    ::testing::Values(
        HostWriter{"checkpoint",
                   [](const fs::path& root) {
                     return bool(write_checkpoint(AgentPaths(root, "ada"), "main", json::Value{{"n", 1}}));
                   }},
        HostWriter{"current_branch",
                   [](const fs::path& root) { return bool(switch_branch(AgentPaths(root, "ada"), "exp")); }},
        HostWriter{"artifact",
                   [](const fs::path& root) {
                     return bool(cache_artifact(HostPaths(root), "skill", "web", "1.0", json::Value{{"k", "v"}}));
                   }},
        HostWriter{"cron",
                   [](const fs::path& root) {
                     return bool(scaffold_cron(root / "crons", "digest", "every:5m", json::Value("digest")));
                   }},
        HostWriter{"unique_file",
                   [](const fs::path& root) {
                     create_dirs(root / "history");
                     // A stem of its own for each process, so that no attempt has more names to try.
                     return bool(place_unique_file(root / "history", std::to_string(::getpid()), ".md", "backup"));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::host
