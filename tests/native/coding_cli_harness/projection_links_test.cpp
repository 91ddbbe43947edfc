// The vendors' workspace files are never written or their folders made through a symbolic
// link below the working directory; the working directory itself may be one.
#include <gtest/gtest.h>

#include "coding_cli_harness/harness.hpp"
#include "../support/cli_fixtures.hpp"
#include "../support/planted_links.hpp"
#include "../support/run_task.hpp"

namespace kelvo::coding_cli {
namespace {

using kelvo::testing::PlantedLinks;
using kelvo::testing::TempRoot;
using kelvo::testing::tree_of;

// Something for every file each vendor writes.
ConceptProjection everything() {
  ConceptProjection p;
  p.persona = PersonaSnapshot{"A reviewer.", {"terse"}, std::nullopt};
  p.project_memory = "facts";
  // The id s1 becomes a folder name: the Claude row of the table below expects
  // .claude/skills/s1/SKILL.md.
  p.skills = {SkillSnapshot{"s1", "Skill", "Do it.", {}, 5, {}}};
  p.policy.allowed_tools = {"Read"};
  p.policy.auto_approve_unrestricted = true;
  p.toolsets = {ToolSetSnapshot{"t", {McpServerSnapshot{"srv", "mcp-srv", {}, {{"TOKEN", "secret"}}}}, {}}};
  return p;
}

struct Vendor {
  VendorKind kind;
  // Parent folders are listed beside the files in them, so that links are tried where a folder
  // would be made and not just where a file would be written.
  std::vector<std::string> projected;  // folders and files, relative to the working directory
};

const Vendor kVendors[] = {
    {VendorKind::Claude,
     {"CLAUDE.md", ".claude", ".claude/skills", ".claude/skills/s1", ".claude/skills/s1/SKILL.md", ".mcp.json",
      ".claude/settings.local.json"}},
    {VendorKind::Codex, {"AGENTS.md", ".codex", ".codex/config.toml"}},
    {VendorKind::Antigravity,
     {".antigravity", ".antigravity/system_instructions.md", ".antigravity/settings.json"}},
};

TEST(ProjectionLinks, ALinkAtAnyProjectedPathIsRefusedAndNothingOutsideChanges) {
  const VendorRegistry registry = default_vendor_registry();
  for (const auto& vendor : kVendors) {
    AdapterPtr adapter = registry.get(vendor.kind);
    ASSERT_TRUE(adapter);
    {
      TempRoot clean;  // every path of the table is written when nothing is in the way
      ASSERT_TRUE(testing::run(adapter->project_workspace(everything(), clean.path())));
      for (const auto& p : vendor.projected) EXPECT_TRUE(std::filesystem::exists(clean / p)) << p;
    }
    for (const auto& c : PlantedLinks(vendor.projected).cases()) {
      const std::string what = vendor.kind.text() + " " + c.at + (c.dangling ? " (dangling)" : "");
      // Each case gets a root of its own, as a link or a partly written tree left by one case
      // would change the next.
      TempRoot root;
      const auto work = PlantedLinks::plant(root.path(), c);
      // Taken after planting, so that whatever planting itself puts under outside counts as the
      // starting state.
      const auto before = tree_of(root / "outside");
      auto r = testing::run(adapter->project_workspace(everything(), work));
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().kind(), VendorError::Kind::Filesystem) << what;
      // The message must name the link and not the file that was to be written: for a link at
      // .claude it gives work/.claude, although the files lie deeper.
      EXPECT_EQ(r.error().to_string(),
                "filesystem error at " + (work / c.at).string() + ": refusing to write through a symbolic link")
          << what;
      EXPECT_EQ(tree_of(root / "outside"), before) << what;
      // Replacing the link with a real file or folder would leave outside unchanged too, so the
      // link itself must still be there.
      EXPECT_TRUE(std::filesystem::is_symlink(work / c.at)) << what;
    }
  }
}

TEST(ProjectionLinks, TheWorkingDirectoryAndItsAncestorsMayBeLinks) {
  TempRoot root;
  std::filesystem::create_directories(root / "real/work");
  // With this link, via/work has a linked ancestor while work itself is a real folder; the link
  // named direct below covers the other case, where the last component is the link.
  std::filesystem::create_directory_symlink(root / "real", root / "via");
  const VendorRegistry registry = default_vendor_registry();
  for (const auto& vendor : kVendors) {
    auto r = testing::run(registry.get(vendor.kind)->project_workspace(everything(), root / "via/work"));
    ASSERT_TRUE(r) << r.error().to_string();
    // The vendors write into one tree, but their rows share no path, so a file left by one cannot
    // hide a file the next failed to write.
    for (const auto& p : vendor.projected) EXPECT_TRUE(std::filesystem::exists(root / "real/work" / p)) << p;
  }
  std::filesystem::create_directory_symlink(root / "real/work", root / "direct");
  EXPECT_TRUE(testing::run(registry.get(VendorKind::Codex)->project_workspace(everything(), root / "direct")));
}

}  // namespace
}  // namespace kelvo::coding_cli
