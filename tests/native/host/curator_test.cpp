/*
 * Follows a skill file through its life: a proposal is rendered as Markdown with YAML front
 * matter, staged under `.proposed`, and on promotion written as the live SKILL.md. The file it
 * replaces is first kept in the skill's `.history` folder, which is trimmed to a limit, and a
 * revert copies the newest backup over the live file. Promotion takes the proposal itself, so the
 * tests need not stage it first. Each fixture test works below a temporary root of its own.
 */
#include "host/curator.hpp"

#include <gtest/gtest.h>

#include "core/yaml.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// The other fields keep their defaults, which the texts below show to be priority 5 and no lines
// for lists or a rationale. The agent id is the one the fixture builds its paths from.
SkillProposal proposal(std::string skill_id, std::string body = "Run the checklist.") {
  SkillProposal p;
  p.agent_id = "ada";
  p.skill_id = std::move(skill_id);
  p.name = "Deploy";
  p.body = std::move(body);
  return p;
}

TEST(SkillProposalMarkdown, FrontMatterLinesAndBodyEnding) {
  SkillProposal p = proposal("deploy");
  p.keywords = {"release", "ship"};
  EXPECT_EQ(*p.to_markdown(), "---\nname: Deploy\npriority: 5\nkeywords:\n  - release\n  - ship\n---\nRun the checklist.\n");

  // A body that already ends in a newline gets no second one. An empty body still gets its
  // newline, so that text ends in a blank line.
  SkillProposal bare = proposal("deploy", "ends\n");
  EXPECT_EQ(*bare.to_markdown(), "---\nname: Deploy\npriority: 5\n---\nends\n");
  bare.body = "";
  EXPECT_EQ(*bare.to_markdown(), "---\nname: Deploy\npriority: 5\n---\n\n");

  SkillProposal full = proposal("deploy");
  full.priority = 255;
  full.tool_overlay = {"shell"};
  // A rationale that is set but empty still gets its line, unlike an empty list. The success rate
  // set below does not appear in the Markdown at all.
  full.rationale = "";
  full.success_rate = 0.5;
  EXPECT_EQ(*full.to_markdown(),
            "---\nname: Deploy\npriority: 255\ntool_overlay:\n  - shell\nrationale: \"\"\n---\nRun the checklist.\n");
}

TEST(SkillProposalMarkdown, ValuesThatWouldChangeTheFrontMatterAreQuotedOrRefused) {
  // Quoted: each still reads back as the one string it was.
  SkillProposal p = proposal("deploy");
  p.name = "yes: no # not a comment";
  p.keywords = {"true", "- dash", "123"};
  p.rationale = "---";
  auto md = p.to_markdown();
  ASSERT_TRUE(md) << md.error().to_string();
  // The search starts at 4 to step over the opening `---` and its newline.
  const auto front_end = md->find("\n---\n", 4);
  ASSERT_NE(front_end, std::string::npos);
  // front_end is the newline before the closing marker, so a length of front_end - 3 from position
  // 4 takes the front matter up to and including that newline.
  auto front = yaml::parse(md->substr(4, front_end - 3));
  ASSERT_TRUE(front);
  EXPECT_EQ((*front)["name"], "yes: no # not a comment");
  EXPECT_EQ((*front)["keywords"], (json::Value{"true", "- dash", "123"}));
  EXPECT_EQ((*front)["rationale"], "---");
  // These are name, priority, keywords and rationale; a fifth key would mean that a value had
  // spilled out of its line.
  EXPECT_EQ(front->size(), 4u);

  // Refused: a newline in the name would otherwise add a key of its own.
  for (auto field : {0, 1, 2, 3}) {
    // Built afresh each round, so that one field alone is bad and the refusal can be put down to
    // it.
    SkillProposal bad = proposal("deploy");
    const std::string evil = "x\npriority: 0";
    if (field == 0) bad.name = evil;
    if (field == 1) bad.keywords = {evil};
    // A tab is refused as well as a newline.
    if (field == 2) bad.tool_overlay = {"tab\there"};
    if (field == 3) bad.rationale = evil;
    auto r = bad.to_markdown();
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Curator);
  }
}

class Curator : public ::testing::Test {
 protected:
  TempRoot root;
  // Built from root, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  AgentPaths paths{root.path(), "ada"};
  fs::path skill(std::string_view id) const { return paths.skills_dir() / std::string(id); }
};

TEST_F(Curator, ProposalsAreWrittenListedAndRejected) {
  EXPECT_TRUE(list_proposals(paths)->empty());
  auto file = write_proposal(paths, proposal("deploy"));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, paths.skills_dir() / ".proposed" / "deploy" / "SKILL.md");
  SkillProposal second = proposal("deploy", "v2");
  ASSERT_TRUE(write_proposal(paths, second));
  // A second proposal for the same skill replaces the first; there is one staged file for each id.
  EXPECT_EQ(read_file(*file), *second.to_markdown());
  write_file(paths.skills_dir() / ".proposed" / "stray.txt", "x");
  ASSERT_TRUE(write_proposal(paths, proposal("audit")));
  // Sorted by id and not by time of writing. The loose file is left out, as it is no proposal
  // folder.
  EXPECT_EQ(*list_proposals(paths), (std::vector<std::string>{"audit", "deploy"}));

  // The star matters: the result itself tells whether the call succeeded, the value inside whether
  // there was a proposal. Rejecting one that is not there succeeds with false.
  EXPECT_FALSE(*reject_proposal(paths, "missing"));
  EXPECT_TRUE(*reject_proposal(paths, "deploy"));
  EXPECT_FALSE(*reject_proposal(paths, "deploy"));
  EXPECT_FALSE(fs::exists(file->parent_path()));
}

TEST_F(Curator, PromotionKeepsTheNewestBackupsUpToTheLimit) {
  // No live file yet: the skill is created without history.
  auto live = promote_proposal(paths, proposal("deploy", "v1"), 2);
  ASSERT_TRUE(live) << live.error().to_string();
  EXPECT_EQ(*live, skill("deploy") / "SKILL.md");
  EXPECT_FALSE(fs::exists(skill("deploy") / ".history"));

  // Three promotions over it, all within a few milliseconds: two backups stay, the newest.
  for (const char* body : {"v2", "v3", "v4"}) ASSERT_TRUE(promote_proposal(paths, proposal("deploy", body), 2));
  auto history = list_history(paths, "deploy");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  // The three promotions backed up v1, v2 and v3 in turn, and the limit of 2 dropped v1. The list
  // runs from oldest to newest, so backup names must sort in order of writing even when made
  // within the same millisecond.
  EXPECT_NE(read_file((*history)[0]).find("v2"), std::string::npos);
  EXPECT_NE(read_file((*history)[1]).find("v3"), std::string::npos);
  EXPECT_NE(read_file(*live).find("v4"), std::string::npos);

  // Revert restores the newest backup, and again the same one.
  auto reverted = revert_skill(paths, "deploy");
  // Three levels: the call succeeded, a backup was found, and the path inside is that of the live
  // file.
  ASSERT_TRUE(reverted && *reverted);
  EXPECT_EQ(**reverted, *live);
  EXPECT_NE(read_file(*live).find("v3"), std::string::npos);
  // Had the first revert used up its backup, this one would bring back v2; had it backed up the
  // live file, v4.
  ASSERT_TRUE(revert_skill(paths, "deploy"));
  EXPECT_NE(read_file(*live).find("v3"), std::string::npos);

  // Limit 0 keeps no history, the new backup included.
  ASSERT_TRUE(promote_proposal(paths, proposal("deploy", "v5"), 0));
  EXPECT_TRUE(list_history(paths, "deploy")->empty());
  // With no backup left, revert succeeds with false and has nothing to copy.
  EXPECT_FALSE(*revert_skill(paths, "deploy"));
}

TEST_F(Curator, BackupsKeepPermissionBitsAndHistoryListsFolders) {
  write_file(skill("deploy") / "SKILL.md", "old");
  // Narrower than the usual mode of a new file, so the check below shows that the backup took its
  // bits from the original.
  fs::permissions(skill("deploy") / "SKILL.md", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(promote_proposal(paths, proposal("deploy"), 5));
  auto history = list_history(paths, "deploy");
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(fs::status((*history)[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file((*history)[0]), "old");
  fs::create_directories(skill("deploy") / ".history" / "0-folder");
  history = list_history(paths, "deploy");
  ASSERT_EQ(history->size(), 2u);
  // The leading zero sorts the folder ahead of the backup, whose name starts with a higher digit.
  EXPECT_EQ((*history)[0], skill("deploy") / ".history" / "0-folder");

  // A folder named as the newest backup cannot be copied back: the live file is named, and
  // kept.
  fs::create_directories(skill("deploy") / ".history" / "9999999999999999.md");
  // Read before the failing revert, to show afterwards that the live file was neither emptied nor
  // half written.
  const std::string live_text = read_file(skill("deploy") / "SKILL.md");
  auto reverted = revert_skill(paths, "deploy");
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().kind(), HostErrorKind::Io);
  EXPECT_EQ(reverted.error().path(), skill("deploy") / "SKILL.md");
  EXPECT_EQ(read_file(skill("deploy") / "SKILL.md"), live_text);
}

// Only files of the form the curator writes are backups: notes and editor leftovers in
// .history are neither trimmed nor restored, though list_history shows every entry.
TEST_F(Curator, TrimAndRevertTakeOnlyBackups) {
  const fs::path history = skill("deploy") / ".history";
  write_file(skill("deploy") / "SKILL.md", "live");
  write_file(history / "100.md", "backup");
  write_file(history / "NOTES.txt", "notes");  // sorts after every backup
  write_file(history / "x.md~", "editor");
  write_file(history / "100.md.orig", "kept");

  auto reverted = revert_skill(paths, "deploy");
  ASSERT_TRUE(reverted && *reverted);
  EXPECT_EQ(read_file(skill("deploy") / "SKILL.md"), "backup");

  // The limit of 0 removes both `100.md` and the backup this promotion makes. The three other
  // entries stay, listed in byte order: digits, then capitals, then small letters.
  ASSERT_TRUE(promote_proposal(paths, proposal("deploy", "v2"), 0));
  EXPECT_EQ(*list_history(paths, "deploy"),
            (std::vector<fs::path>{history / "100.md.orig", history / "NOTES.txt", history / "x.md~"}));
  // Entries remain in the folder but none is a backup, so there is nothing to restore and the live
  // file stays at v2.
  EXPECT_FALSE(*revert_skill(paths, "deploy"));
  EXPECT_NE(read_file(skill("deploy") / "SKILL.md").find("v2"), std::string::npos);
}

TEST_F(Curator, ProposedIsNoSkillId) {
  write_file(paths.skills_dir() / ".proposed" / "x" / "SKILL.md", "staged");
  auto refused = write_proposal(paths, proposal(".proposed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "curator error: skill id `.proposed` is reserved for the proposals folder");
  // No star here: the calls themselves must fail. Taken as a skill, this id would make the staging
  // folder a live skill folder, and a promotion would put a SKILL.md among the proposals.
  EXPECT_FALSE(promote_proposal(paths, proposal(".proposed"), 1));
  EXPECT_FALSE(reject_proposal(paths, ".proposed"));
  EXPECT_FALSE(list_history(paths, ".proposed"));
  EXPECT_FALSE(revert_skill(paths, ".proposed"));
  EXPECT_EQ(read_file(paths.skills_dir() / ".proposed" / "x" / "SKILL.md"), "staged");
  EXPECT_FALSE(fs::exists(paths.skills_dir() / ".proposed" / "SKILL.md"));
}

TEST_F(Curator, RewritesKeepTheFilesMode) {
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  auto file = write_proposal(paths, proposal("deploy"));
  ASSERT_TRUE(file);
  // The mode is changed by hand between two writes, so a rewrite that made a new file with default
  // bits would show up below.
  fs::permissions(*file, owner_only);
  ASSERT_TRUE(write_proposal(paths, proposal("deploy", "v2")));
  EXPECT_EQ(fs::status(*file).permissions(), owner_only);

  write_file(skill("deploy") / "SKILL.md", "v1");
  fs::permissions(skill("deploy") / "SKILL.md", owner_only);
  ASSERT_TRUE(promote_proposal(paths, proposal("deploy", "v2"), 5));
  EXPECT_EQ(fs::status(skill("deploy") / "SKILL.md").permissions(), owner_only);
  // The backup carries the narrow mode as well, so the live file has it again after the copy back.
  ASSERT_TRUE(revert_skill(paths, "deploy"));
  EXPECT_EQ(read_file(skill("deploy") / "SKILL.md"), "v1");
  EXPECT_EQ(fs::status(skill("deploy") / "SKILL.md").permissions(), owner_only);
}

// A .history that is a symbolic link is trimmed of nothing: the files of its target stay.
TEST_F(Curator, TheHistoryTrimFollowsNoLink) {
  TempRoot outside;
  // The name has the form of a backup and the limit below is 0, so a trim that went through the
  // link would delete this file.
  write_file(outside / "1.md", "theirs");
  write_file(skill("deploy") / "SKILL.md", "v1");
  fs::create_directory_symlink(outside.path(), skill("deploy") / ".history");
  ASSERT_TRUE(promote_proposal(paths, proposal("deploy", "v2"), 0));
  EXPECT_EQ(read_file(outside / "1.md"), "theirs");
}

TEST_F(Curator, SkillIdsThatLeaveTheSkillsFolderAreRefused) {
  // Both files stand where a bad id would lead. Under `.proposed`, rejecting `..` would remove the
  // whole skills folder, and `.` or an empty id all the staged proposals.
  write_file(paths.skills_dir() / "keep" / "SKILL.md", "precious");
  write_file(paths.skills_dir() / ".proposed" / "x" / "SKILL.md", "staged");
  for (const char* id : {"..", ".", "", "a/b"}) {
    SCOPED_TRACE(id);
    auto rej = reject_proposal(paths, id);
    ASSERT_FALSE(rej);
    EXPECT_EQ(rej.error().kind(), HostErrorKind::Curator);
    EXPECT_FALSE(write_proposal(paths, proposal(id)));
    EXPECT_FALSE(promote_proposal(paths, proposal(id), 1));
    EXPECT_FALSE(list_history(paths, id));
    EXPECT_FALSE(revert_skill(paths, id));
  }
  EXPECT_EQ(read_file(paths.skills_dir() / "keep" / "SKILL.md"), "precious");
  EXPECT_EQ(read_file(paths.skills_dir() / ".proposed" / "x" / "SKILL.md"), "staged");
}

}  // namespace
}  // namespace kelvo::host
