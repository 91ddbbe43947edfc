// The files a harness projects into a working directory are never written, nor their folders
// made, through a symbolic link below it; the working directory itself may be one.
#include <gtest/gtest.h>

#include "agent_sdk_harness/harness.hpp"
#include "../support/drain.hpp"
#include "../support/planted_links.hpp"
#include "../support/run_task.hpp"

namespace kelvo::agent_sdk {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::PlantedLinks;
using kelvo::testing::TempRoot;
using kelvo::testing::tree_of;

// Something for every file a projection writes.
std::shared_ptr<AgentSdkHarness> projecting_harness() {
  WorkspaceProjection p;
  p.skills = {{"k", std::nullopt, "Reviews", {"Read"}, "Look closely."}};
  p.commands = {{"c", "Checks", std::nullopt, {}, "Check it."}};
  p.mcp_servers.emplace("fs", McpStdio{"mcp-fs", {}, {{"TOKEN", "secret"}}});
  p.settings = json::Value{{"theme", "dark"}};
  auto h = AgentSdkHarness::mock();
  h->set_projection(std::move(p));
  return h;
}

const std::vector<std::string> kProjected = {
    ".claude", ".claude/skills", ".claude/skills/k", ".claude/skills/k/SKILL.md", ".claude/commands",
    ".claude/commands/c.md", ".mcp.json", ".claude/settings.local.json"};

QueryRequest in(const fs::path& dir) {
  QueryRequest q;
  q.prompt = "p";
  q.options.cwd = dir;
  return q;
}

TEST(WorkspaceLinks, ALinkAtAnyProjectedPathIsRefusedBeforeTheRunAndNothingOutsideChanges) {
  {
    TempRoot clean;  // every path of the table is written when nothing is in the way
    ASSERT_TRUE(testing::run(projecting_harness()->run(in(clean.path()))));
    for (const auto& p : kProjected) EXPECT_TRUE(fs::exists(clean / p)) << p;
  }
  for (const auto& c : PlantedLinks(kProjected).cases()) {
    const std::string what = c.at + (c.dangling ? " (dangling)" : "");
    TempRoot root;
    const auto work = PlantedLinks::plant(root.path(), c);
    const auto before = tree_of(root / "outside");
    auto h = projecting_harness();
    auto rx = h->events();
    auto r = testing::run(h->run(in(work)));
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), HarnessErrorKind::Io) << what;
    EXPECT_EQ(r.error().to_string(), "io error: " + (work / c.at).string() + ": refusing to write through a symbolic link")
        << what;
    EXPECT_TRUE(kelvo::testing::drain(rx).empty()) << what << ": the run did not start";
    EXPECT_EQ(tree_of(root / "outside"), before) << what;
    EXPECT_TRUE(fs::is_symlink(work / c.at)) << what;
  }
}

TEST(WorkspaceLinks, TheWorkingDirectoryAndItsAncestorsMayBeLinks) {
  TempRoot root;
  fs::create_directories(root / "real/work");
  fs::create_directory_symlink(root / "real", root / "via");
  ASSERT_TRUE(testing::run(projecting_harness()->run(in(root / "via/work"))));
  for (const auto& p : kProjected) EXPECT_TRUE(fs::exists(root / "real/work" / p)) << p;
}

}  // namespace
}  // namespace kelvo::agent_sdk
