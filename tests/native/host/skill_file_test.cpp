/*
 * Exercises reading, scaffolding, validating and selecting skills, where a skill on disk is a
 * folder holding a SKILL.md with optional YAML front matter above its instruction text. The disk
 * tests each build their own tree under a TempRoot, call one of the functions, and compare the
 * returned value or the exact error text. Where a call must be refused, they also look at the disk
 * to show that nothing was created or changed. Scaffolded files are read back through read_skills,
 * which ties the writer to the reader. The selection test works on definitions built in memory and
 * touches no disk.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/skill_file.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::TempRoot;
using testing::write_file;
namespace fs = std::filesystem;

TEST(ReadSkills, FrontMatterKeysAndDefaults) {
  TempRoot tmp;
  fs::path dir = tmp / "skills";
  write_file(dir / "b-search/SKILL.md", "---\nname: Search\npriority: 300\nkeywords: [find, Look]\n---\nUse the index.\n");
  write_file(dir / "a-plain/SKILL.md", "Just a body\n");
  write_file(dir / "c-neg/SKILL.md", "---\npriority: -1\ntool_overlay: ~\n---\n");
  write_file(dir / "d-quoted/SKILL.md", "---\npriority: \"7\"\n---\nx");
  fs::create_directories(dir / "e-empty");                 // no SKILL.md: skipped
  write_file(dir / ".proposed/x/SKILL.md", "---\n---\n");  // curator's folders are not skills
  write_file(dir / "notes.txt", "x");
  fs::create_directory_symlink(dir / "b-search", dir / "f-link");  // a link to a folder counts
  auto skills = read_skills(dir);
  ASSERT_TRUE(skills) << skills.error().to_string();
  ASSERT_EQ(skills->size(), 5u);
  // Results come in id order, so the letter prefixes fix the positions: a-plain 0, b-search 1,
  // c-neg 2, d-quoted 3, f-link 4. The entries that are skipped take no position.
  const auto& plain = (*skills)[0];
  EXPECT_EQ(plain.id, "a-plain");
  EXPECT_EQ(plain.name, "a-plain");
  EXPECT_EQ(plain.priority, 5);
  EXPECT_EQ(plain.instruction_fragment, "Just a body\n");
  EXPECT_EQ(plain.source_path, dir / "a-plain/SKILL.md");
  const auto& search = (*skills)[1];
  EXPECT_EQ(search.name, "Search");
  // The file says 300, which does not fit the 8-bit field. It is held at the maximum of 255; plain
  // narrowing would give 300 - 256 = 44.
  EXPECT_EQ(search.priority, 255);
  EXPECT_EQ(search.keywords, (std::vector<std::string>{"find", "Look"}));
  // A negative priority is not raised to 0; it falls back to the default of 5.
  EXPECT_EQ((*skills)[2].priority, 5);
  // In YAML `~` is null, which counts as an absent list and not as a value of the wrong kind.
  EXPECT_TRUE((*skills)[2].tool_overlay.empty());
  // The quotes make "7" a YAML string, so it is not taken as a number and the default applies.
  EXPECT_EQ((*skills)[3].priority, 5);
  // The id comes from the link's own name, not from the folder it points to.
  EXPECT_EQ((*skills)[4].id, "f-link");
  // A skills folder that does not exist is a successful read of no skills.
  EXPECT_TRUE(read_skills(tmp / "absent")->empty());
}

// Tries each key with a lone string and with a list holding one number. A single bad skill fails
// the whole read, unlike validate_skills, which reports folder by folder.
TEST(ReadSkills, ListKeysOfTheWrongKindFailTheRead) {
  TempRoot tmp;
  for (const char* key : {"keywords", "tool_overlay", "memory_namespace"}) {
    for (const char* value : {"one string", "[a, 1]"}) {
      write_file(tmp / "skills/s/SKILL.md", std::string("---\n") + key + ": " + value + "\n---\n");
      auto r = read_skills(tmp / "skills");
      ASSERT_FALSE(r) << key << value;
      EXPECT_EQ(r.error().to_string(), "invalid markdown at " + (tmp / "skills/s/SKILL.md").string() + ": `" + key +
                                           "` must be a list of strings");
    }
  }
}

TEST(ScaffoldSkill, WritesATemplateThatReadsBackAndNeverOverwrites) {
  TempRoot tmp;
  AgentPaths paths(tmp.path(), "ada");
  auto file = scaffold_skill(paths, "search", "Search", 7, {"find", "look up"});
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(testing::read_file(*file), "---\nname: Search\npriority: 7\nkeywords:\n  - find\n  - look up\n---\nDescribe this skill.\n");
  // Only the id decides the clash; the different display name does not make this a new skill.
  auto again = scaffold_skill(paths, "search", "Other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid skill `search`: " + file->string() + " already exists");
  EXPECT_NE(testing::read_file(*file).find("Search"), std::string::npos);

  // With no priority or keywords given, the default priority is still written out, while the
  // keywords key is left out altogether.
  auto bare = scaffold_skill(paths, "bare", "Bare");
  EXPECT_EQ(testing::read_file(*bare), "---\nname: Bare\npriority: 5\n---\nDescribe this skill.\n");

  // Values YAML would read differently are quoted, so they read back as written.
  ASSERT_TRUE(scaffold_skill(paths, "tricky", "a: b", 5, {"- x", "yes"}));
  auto skills = read_skills(paths.skills_dir());
  ASSERT_TRUE(skills) << skills.error().to_string();
  // The three scaffolded skills read back in id order: bare 0, search 1, tricky 2.
  const auto& tricky = (*skills)[2];
  EXPECT_EQ(tricky.name, "a: b");
  EXPECT_EQ(tricky.keywords, (std::vector<std::string>{"- x", "yes"}));
  EXPECT_EQ((*skills)[1].keywords, (std::vector<std::string>{"find", "look up"}));
  EXPECT_EQ((*skills)[1].instruction_fragment, "Describe this skill.\n");
}

TEST(ScaffoldSkill, RefusesIdsThatAreNotOnePlainName) {
  TempRoot tmp;
  AgentPaths paths(tmp / "root", "ada");
  for (const char* bad : {"..", "../../escape", "", "a/b"}) {
    auto r = scaffold_skill(paths, bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Skill);
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  // The test never makes this root itself, so its absence shows that the id is refused before any
  // folder is created.
  EXPECT_FALSE(fs::exists(tmp / "root"));
}

// The agent id of the AgentPaths becomes a folder name too.
TEST(SkillFolders, AgentIdsThatLeaveTheAgentsFolderAreRefused) {
  TempRoot tmp;
  const fs::path root = tmp / "root";
  // A valid skill waits outside the root, so an agent id that escaped would have a real file to
  // read or replace. Its content is compared again at the end.
  write_file(tmp / "outside/skills/s1/SKILL.md", "---\nname: theirs\n---\nbody\n");
  // The absolute path matters because joining an absolute path with fs::path's `/` drops
  // everything to its left, root included, without needing any `..`.
  for (const std::string& bad : {std::string("../../outside"), (tmp / "elsewhere").string(), std::string(".."),
                                 std::string("")}) {
    SCOPED_TRACE(bad);
    AgentPaths paths(root, bad);
    auto made = scaffold_skill(paths, "s1", "Name");
    ASSERT_FALSE(made);
    // Finding the text at position 0 makes this a prefix check; the reason that follows the colon
    // is left open.
    EXPECT_EQ(made.error().to_string().rfind("invalid skill `s1`: agent id `" + bad + "` is not a plain name: ", 0), 0u)
        << made.error().to_string();
    auto checked = validate_skills(paths);
    ASSERT_FALSE(checked);
    // Validation reports the same bad agent id as an AgentSpec error, while scaffolding words it
    // as an invalid skill.
    EXPECT_EQ(checked.error().kind(), HostErrorKind::AgentSpec);
  }
  EXPECT_EQ(testing::read_file(tmp / "outside/skills/s1/SKILL.md"), "---\nname: theirs\n---\nbody\n");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  EXPECT_FALSE(fs::exists(root));
}

TEST(ScaffoldSkill, ProposedIsNoSkillId) {
  TempRoot tmp;
  AgentPaths paths(tmp.path(), "ada");
  auto r = scaffold_skill(paths, ".proposed", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid skill `.proposed`: the name is reserved for the proposals folder");
  EXPECT_FALSE(fs::exists(paths.skills_dir()));
}

// Two scaffolds of one skill at the same moment: one writes, the other is told the file
// exists; never do both succeed with one replacing the other's file.
TEST(ScaffoldSkill, OfTwoAtOnceExactlyOneWrites) {
  TempRoot tmp;
  for (int round = 0; round < 100; ++round) {
    // A new agent per round gives each race a folder where the file does not exist yet.
    AgentPaths paths(tmp.path(), "agent" + std::to_string(round));
    std::atomic<int> ready{0};
    std::atomic<int> wrote{0};
    auto scaffold = [&](const char* name) {
      // Each thread counts itself in and spins until both have arrived, so that the two calls
      // start as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      if (scaffold_skill(paths, "race", name)) wrote.fetch_add(1);
    };
    std::thread a(scaffold, "A"), b(scaffold, "B");
    a.join();
    b.join();
    // A count of 0 would mean both were refused, and 2 that one file had replaced the other.
    ASSERT_EQ(wrote.load(), 1) << "round " << round;
  }
}

TEST(ValidateSkills, ReportsPerFolder) {
  TempRoot tmp;
  AgentPaths paths(tmp.path(), "ada");
  fs::path dir = paths.skills_dir();
  fs::create_directories(dir / "a-missing");
  write_file(dir / "b-bare/SKILL.md", "  \n");
  write_file(dir / "c-bad/SKILL.md", "---\n[x\n---\nbody");
  write_file(dir / "d-good/SKILL.md", "---\nname: g\n---\nbody\n");
  fs::create_directories(dir / ".history");
  auto reports = validate_skills(paths);
  ASSERT_TRUE(reports);
  // Five folders exist but four are reported: .history is left out. A folder without SKILL.md,
  // which read_skills skips, is an error here.
  ASSERT_EQ(reports->size(), 4u);
  EXPECT_EQ((*reports)[0].errors, (std::vector<std::string>{"missing SKILL.md at " + (dir / "a-missing/SKILL.md").string()}));
  EXPECT_TRUE((*reports)[1].ok());
  // A body of nothing but white space counts as empty. Both findings are warnings, so ok() stays
  // true.
  EXPECT_EQ((*reports)[1].warnings,
            (std::vector<std::string>{"no YAML frontmatter", "empty body \xE2\x80\x94 no instruction fragment"}));
  ASSERT_EQ((*reports)[2].errors.size(), 1u);
  EXPECT_EQ((*reports)[2].errors[0].rfind("yaml error at " + (dir / "c-bad/SKILL.md").string(), 0), 0u);
  EXPECT_TRUE((*reports)[3].ok());
  EXPECT_TRUE((*reports)[3].warnings.empty());
}

TEST(SelectSkills, KeywordMatchIgnoresCaseAndOrdersByPriorityThenId) {
  auto skill = [](std::string id, std::uint8_t priority, std::vector<std::string> keywords) {
    SkillDefinition s;
    s.id = std::move(id);
    s.priority = priority;
    s.keywords = std::move(keywords);
    return s;
  };
  std::vector<SkillDefinition> skills = {skill("low", 1, {"WEATHER"}), skill("zeta", 9, {"rain"}),
                                         skill("alpha", 9, {"nope", "weather"}), skill("none", 10, {}),
                                         skill("ΣΊΣΥΦΟΣ", 3, {"σίσυφος"})};
  auto chosen = select_skills_for(skills, "Will it RAIN? weather ΣΊΣΥΦΟΣ");
  std::vector<std::string> ids;
  for (const auto& s : chosen) ids.push_back(s.id);
  // "none" has the highest priority but no keywords, so it is not chosen. alpha and zeta tie at 9
  // and fall back to id order, followed by 3 and 1. The Greek keyword ends in the final sigma ς
  // where the text has Σ, so matching needs more than ASCII case folding.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta", "ΣΊΣΥΦΟΣ", "low"}));
  // An empty keyword matches, unlike an empty keyword list.
  EXPECT_EQ(select_skills_for({skill("empty-kw", 1, {""})}, "anything").size(), 1u);
}

}  // namespace
}  // namespace kelvo::host
