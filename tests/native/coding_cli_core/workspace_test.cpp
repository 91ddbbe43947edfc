/*
 * Checks the writing of files below a workspace root, and the text and JSON built to go into them.
 * Writes are tasks that testing::run drives to their result before the disk is inspected, each
 * test in its own temporary folder. The text builders append to a string owned by the caller, so
 * the tests clear it between cases.
 */
#include "coding_cli_core/workspace.hpp"

#include <gtest/gtest.h>

#include "../support/cli_fixtures.hpp"
#include "../support/run_task.hpp"

namespace kelvo::coding_cli {
namespace {

using kelvo::testing::file_mode;
using kelvo::testing::read_file;
using kelvo::testing::TempRoot;
using kelvo::testing::write_file;

TEST(WorkspaceFile, WritesWholeFilesAndCreatesParents) {
  TempRoot dir;
  auto r = testing::run(write_workspace_file(dir.path(), "a/b/c.md", "hello"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(dir / "a/b/c.md"), "hello");
  // The second text is shorter than the first, so any leftover of "hello" would show: a write
  // replaces the whole content.
  ASSERT_TRUE(testing::run(write_workspace_file(dir.path(), "a/b/c.md", "x")));
  EXPECT_EQ(read_file(dir / "a/b/c.md"), "x");
}

TEST(WorkspaceFile, FilesForSecretsArePrivateEvenWhenTheyExistedBefore) {
  TempRoot dir;
  write_file(dir / "shared.json", "old");
  // Starts from a file others can read. Applying the mode only at creation would leave this one at
  // 0644.
  std::filesystem::permissions(dir / "shared.json", std::filesystem::perms(0644));
  ASSERT_TRUE(testing::run(write_workspace_file(dir.path(), "shared.json", "{\"K\": \"v\"}", FileAccess::OwnerOnly)));
  ASSERT_TRUE(testing::run(write_workspace_file(dir.path(), "new.json", "{}", FileAccess::OwnerOnly)));
  EXPECT_EQ(file_mode(dir / "shared.json"), 0600u);
  EXPECT_EQ(file_mode(dir / "new.json"), 0600u);
  EXPECT_EQ(read_file(dir / "shared.json"), "{\"K\": \"v\"}");
}

TEST(WorkspaceFile, FailuresNameTheFolderOrTheFile) {
  TempRoot dir;
  write_file(dir / "blocker", "a file where a folder should be");
  // "blocker" is a regular file, so the folder blocker/x cannot be made; the error names that
  // folder and not y.md.
  auto parent = testing::run(write_workspace_file(dir.path(), "blocker/x/y.md", "t"));
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().kind(), VendorError::Kind::Filesystem);
  EXPECT_EQ(parent.error().path(), (dir / "blocker/x").string());
  // Only the start is compared, which leaves the system's own reason open.
  EXPECT_EQ(parent.error().to_string().rfind("filesystem error at " + (dir / "blocker/x").string() + ": ", 0), 0u);

  std::filesystem::create_directory(dir / "adir");
  auto file = testing::run(write_workspace_file(dir.path(), "adir", "t"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "filesystem error at " + (dir / "adir").string() + ": Is a directory");
}

TEST(Workspace, SectionsAndTheServerDocument) {
  std::string out;
  // An empty identity still gets its heading.
  append_persona(out, PersonaSnapshot{"", {}, std::nullopt});
  EXPECT_EQ(out, "## Identity\n\n\n\n");
  out.clear();
  append_persona(out, PersonaSnapshot{"Ada\n", {"kind", "exact"}, "calm\n"});
  EXPECT_EQ(out, "## Identity\n\nAda\n\n### Salient traits\n\n- kind\n- exact\n\n### Style / tone\n\ncalm\n\n\n");
  out.clear();
  append_project_memory(out, "");
  append_project_memory(out, "facts\n");
  EXPECT_EQ(out, "## Project memory\n\n\n\n## Project memory\n\nfacts\n\n");

  ConceptProjection p;
  // Both toolsets define "s". The later one wins as a whole, with its command, args and env, and
  // the keys come out sorted.
  p.toolsets = {ToolSetSnapshot{"a", {McpServerSnapshot{"s", "first", {}, {}}}, {}},
                ToolSetSnapshot{"b", {McpServerSnapshot{"s", "second", {"-x"}, {{"K", "V"}}}, McpServerSnapshot{"r", "c", {}, {}}}, {}}};
  EXPECT_EQ(json::dump(mcp_servers_document(p)),
            R"({"mcpServers":{"r":{"args":[],"command":"c","env":{}},"s":{"args":["-x"],"command":"second","env":{"K":"V"}}}})");
}

TEST(Workspace, ControlCharactersAreRefusedWithTheValueShown) {
  EXPECT_FALSE(refuse_control_characters("name", "plain name é", "f"));
  // The length 4 is spelled out because a view built from the bare literal would stop before the
  // zero byte.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("tab\there"), std::string_view("nul\0", 4), std::string_view("\x7f")}) {
    auto e = refuse_control_characters("MCP server name", bad, ".codex/config.toml");
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->kind(), VendorError::Kind::Refused);
  }
  // The value is shown escaped, so the message itself stays on one line.
  EXPECT_EQ(refuse_control_characters("skill name", "a\nb", "the front matter of SKILL.md")->to_string(),
            "refused skill name \"a\\nb\": a control character or line break would break the front matter of SKILL.md");
}

}  // namespace
}  // namespace kelvo::coding_cli
