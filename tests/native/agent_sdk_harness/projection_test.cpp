// The projected files byte for byte, names that would leave their folder, where and with
// which modes the files are written, and the sandbox offer.
#include "agent_sdk_harness/projection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kelvo::agent_sdk {
namespace {

namespace fs = std::filesystem;

// Keeps path and contents and drops the private_to_owner flag, so a test that checks the flag
// calls project_workspace_files itself. Use it just for projections that are accepted, since the
// result is unwrapped unchecked.
std::vector<std::pair<std::string, std::string>> files_of(const WorkspaceProjection& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : project_workspace_files(p).value()) out.emplace_back(f.path, f.contents);
  return out;
}

TEST(Projection, EmptyProjectsNothing) { EXPECT_TRUE(files_of(WorkspaceProjection{}).empty()); }

// A skill file has front matter even when no optional field is set, because the name falls back to
// the id. The body gets a newline only when it does not end in one: "x" becomes "x\n", "ends\n"
// stays as it is, and an empty body becomes a single "\n" after the blank line.
TEST(Projection, SkillFiles) {
  struct Case {
    ProjectedSkill skill;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"bare", std::nullopt, std::nullopt, {}, ""}, "---\nname: bare\n---\n\n\n"},
      {{"s", "Named", "Does x", {"Read", "Grep"}, "x"},
       "---\nname: Named\ndescription: Does x\nallowed-tools:\n  - Read\n  - Grep\n---\n\nx\n"},
      {{"s", std::nullopt, std::nullopt, {}, "ends\n"}, "---\nname: s\n---\n\nends\n"},
      // Values go in verbatim: no quoting or escaping.
      {{"q", "a: \"b\"", std::nullopt, {}, "line\n\n"}, "---\nname: a: \"b\"\n---\n\nline\n\n"},
  };
  for (const auto& c : cases) {
    WorkspaceProjection p;
    p.skills = {c.skill};
    auto files = files_of(p);
    ASSERT_EQ(files.size(), 1u);
    // The folder comes from the id, not the display name: the skill with id "s" and name "Named"
    // lands in .claude/skills/s.
    EXPECT_EQ(files[0].first, ".claude/skills/" + c.skill.id + "/SKILL.md");
    EXPECT_EQ(files[0].second, c.text);
  }
}

// Unlike a skill, a command has front matter only when a description, model or tool list is set.
// The name never appears in it, as the file name carries it. "Do it." alone therefore projects to
// "Do it.\n", while a model by itself is enough to bring the header back.
TEST(Projection, CommandFiles) {
  struct Case {
    ProjectedCommand command;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"plain", std::nullopt, std::nullopt, {}, "Do it."}, "Do it.\n"},
      {{"empty", std::nullopt, std::nullopt, {}, ""}, "\n"},
      {{"full", "Review", "m1", {"Read"}, "Look.\n"}, "---\ndescription: Review\nmodel: m1\nallowed-tools:\n  - Read\n---\n\nLook.\n"},
      {{"model-only", std::nullopt, "m2", {}, "b"}, "---\nmodel: m2\n---\n\nb\n"},
  };
  for (const auto& c : cases) {
    WorkspaceProjection p;
    p.commands = {c.command};
    auto files = files_of(p);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, ".claude/commands/" + c.command.name + ".md");
    EXPECT_EQ(files[0].second, c.text);
  }
}

// The fields are filled in another order than the files come out: skills, then commands, then
// .mcp.json, then the settings. Commands are set first here and still land second.
TEST(Projection, JsonFilesAndOrder) {
  WorkspaceProjection p;
  p.commands = {{"c", std::nullopt, std::nullopt, {}, "b"}};
  p.skills = {{"k", std::nullopt, std::nullopt, {}, "b"}};
  p.mcp_servers.emplace("zeta", McpStdio{"srv", {}, {}});
  // The headers go in as b, a and come out as a, b; server names are sorted in the same way, which
  // keeps the text stable whatever the insertion order.
  p.mcp_servers.emplace("alpha", McpHttp{"https://h", {{"b", "2"}, {"a", "1"}}});
  p.mcp_servers.emplace("mid", McpSse{"https://s", {}});
  // Fourth server in, but the expected text below lists three: an in-process server is left out
  // without an error.
  p.mcp_servers.emplace("inproc", McpInProcess{"mine"});
  p.settings = json::parse(R"({"permissions": {"allow": []}, "env": {"K": "v"}})").value();
  // Called directly, not through files_of, because the owner-only flags are checked below.
  auto files = project_workspace_files(p).value();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, ".claude/skills/k/SKILL.md");
  EXPECT_EQ(files[1].path, ".claude/commands/c.md");
  EXPECT_EQ(files[2].path, ".mcp.json");
  EXPECT_EQ(files[2].contents,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"alpha\": {\n"
            "      \"headers\": {\n"
            "        \"a\": \"1\",\n"
            "        \"b\": \"2\"\n"
            "      },\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"https://h\"\n"
            "    },\n"
            "    \"mid\": {\n"
            "      \"headers\": {},\n"
            "      \"type\": \"sse\",\n"
            "      \"url\": \"https://s\"\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"args\": [],\n"
            "      \"command\": \"srv\",\n"
            "      \"env\": {}\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(files[3].path, ".claude/settings.local.json");
  // The JSON files end at the closing brace with no newline, unlike the markdown ones, and "env"
  // precedes "permissions" although it was parsed after it.
  EXPECT_EQ(files[3].contents, "{\n  \"env\": {\n    \"K\": \"v\"\n  },\n  \"permissions\": {\n    \"allow\": []\n  }\n}");
  // The two JSON files can carry tokens and environment values, so they are marked for the owner
  // alone; the markdown files are not.
  EXPECT_FALSE(files[0].private_to_owner || files[1].private_to_owner);
  EXPECT_TRUE(files[2].private_to_owner && files[3].private_to_owner);

  // With no server left to write, .mcp.json is omitted altogether instead of holding an empty
  // "mcpServers" object.
  WorkspaceProjection only_in_process;
  only_in_process.mcp_servers.emplace("x", McpInProcess{"x"});
  EXPECT_TRUE(files_of(only_in_process).empty()) << "an in-process server has no file form";
}

// The rule works on whole path components: a name is refused when it is absolute or has a
// component equal to "..". Dots inside a longer component are fine, so "a..b" and "..." pass,
// while "a/.." is refused even though it would resolve to the folder itself.
TEST(Projection, NamesThatWouldLeaveTheirFolderAreRefused) {
  struct Case {
    std::string name;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"plain", false}, {"nested/name", false}, {"..dots", false}, {"a..b", false}, {"...", false},
      {"..", true},     {"../up", true},        {"a/../../b", true}, {"/abs", true}, {"a/..", true},
  };
  for (const auto& c : cases) {
    WorkspaceProjection skill;
    skill.skills = {{c.name, std::nullopt, std::nullopt, {}, "b"}};
    auto s = project_workspace_files(skill);
    EXPECT_EQ(!s, c.refused) << c.name;
    // The error must quote the offending name, so that a user with many skills can find the one to
    // rename.
    if (!s) {
      EXPECT_NE(s.error().reason.find("`" + c.name + "`"), std::string::npos);
    }
    // Commands follow the same rule on the bare name, before ".md" is added: ".." is refused
    // although "...md" would be an ordinary file name.
    WorkspaceProjection command;
    command.commands = {{c.name, std::nullopt, std::nullopt, {}, "b"}};
    EXPECT_EQ(!project_workspace_files(command), c.refused) << c.name;
  }
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // string and not a path.
    std::string t = (fs::temp_directory_path() / "kelvo-proj-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps line endings as written, for byte-for-byte comparison. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type bits and leaves the permissions. `st` starts zeroed, so a missing
// file gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WritingFiles, FoldersAreMadeAndSecretsStayWithTheOwner) {
  TempDir dir;
  // The mask belongs to the whole process and decides the modes of files that are not private.
  // Pinning it to 022 makes the expected values fixed: 0666 becomes 0644 for files and 0777
  // becomes 0755 for folders.
  const mode_t old_mask = ::umask(022);
  WorkspaceProjection p;
  p.skills = {{"k", std::nullopt, std::nullopt, {}, "body"}};
  p.mcp_servers.emplace("s", McpStdio{"srv", {}, {{"TOKEN", "secret"}}});
  p.settings = json::Value::object();
  // An existing file with a wider mode is narrowed when it is rewritten.
  fs::create_directories(dir.path() / ".claude");
  // Longer than the "{}" that replaces it, so a write that did not truncate would leave a visible
  // tail.
  std::ofstream(dir.path() / ".claude" / "settings.local.json") << "old and longer than the new text";
  fs::permissions(dir.path() / ".claude" / "settings.local.json", fs::perms(0644));

  // The call returns an error if there was one and nothing on success, hence ASSERT_FALSE.
  ASSERT_FALSE(write_files_under(dir.path(), project_workspace_files(p).value()));
  ::umask(old_mask);
  EXPECT_EQ(read(dir.path() / ".claude/skills/k/SKILL.md"), "---\nname: k\n---\n\nbody\n");
  EXPECT_EQ(mode_of(dir.path() / ".claude/skills/k/SKILL.md"), 0644u);
  EXPECT_EQ(mode_of(dir.path() / ".claude/skills/k"), 0755u);
  // The mask alone would have left 0644 here; 0600 comes from the private_to_owner flag.
  EXPECT_EQ(mode_of(dir.path() / ".mcp.json"), 0600u);
  EXPECT_NE(read(dir.path() / ".mcp.json").find("\"TOKEN\": \"secret\""), std::string::npos);
  EXPECT_EQ(mode_of(dir.path() / ".claude/settings.local.json"), 0600u);
  EXPECT_EQ(read(dir.path() / ".claude/settings.local.json"), "{}");
}

// Files are written in list order with no rollback: the one before the failure stays and the one
// after it is never made.
TEST(WritingFiles, TheFirstErrorStops) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "a file where a folder should be";
  std::vector<ProjectedFile> files = {{"first.md", "1", false}, {"blocker/inner.md", "2", false}, {"last.md", "3", false}};
  auto failed = write_files_under(dir.path(), files);
  ASSERT_TRUE(failed);
  // The path reported is the folder that could not be made, not the file that was to go inside it.
  EXPECT_EQ(failed->path, dir.path() / "blocker");
  EXPECT_EQ(failed->code, std::errc::not_a_directory);
  EXPECT_TRUE(fs::exists(dir.path() / "first.md"));
  EXPECT_FALSE(fs::exists(dir.path() / "last.md"));
}

// Merging into lists that are partly filled already: "Write" and the sandbox tool are present and
// must not appear twice, existing entries keep their place, and missing ones are appended. The
// workspace id is replaced, not kept.
TEST(SandboxOffer, AddsOnceAndReplacesTheId) {
  AgentSdkOptions o;
  o.disallowed_tools = {"Write"};
  o.allowed_tools = {"Read", kSandboxToolName};
  o.sandbox_workspace_id = "sbx-old";
  offer_workspace_sandbox(o, "sbx-new");
  EXPECT_EQ(o.sandbox_workspace_id, std::optional<std::string>("sbx-new"));
  EXPECT_EQ(o.disallowed_tools, (std::vector<std::string>{"Write", "Bash", "Edit"}));
  // The tool name is spelled out here instead of using the constant, so a change to the constant
  // fails the test.
  EXPECT_EQ(o.allowed_tools, (std::vector<std::string>{"Read", "mcp__kelvo__run_in_sandbox"}));
  EXPECT_EQ(std::string(kSandboxToolName).size(), 26u);
}

}  // namespace
}  // namespace kelvo::agent_sdk
