/*
 * Renders a skill proposal as SKILL.md text and moves it through staging, live use and history on
 * disk. Writing and promoting begin alike: the ids are checked, then the text is rendered and
 * verified, and only after that are folders created and files replaced. Promotion takes its text
 * from the proposal passed in, not from the staged file, and saves the current live file to the
 * history first. Trimming and reverting share one name filter, so they agree on what counts as a
 * backup.
 */
#include "host/curator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/yaml.hpp"
#include "host/files.hpp"
#include "host/unique_file.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProposedDir = ".proposed";

HostError curator(std::string message) {
  return HostError::message(HostErrorKind::Curator, std::move(message));
}

// The agent id and the skill id become folder names; a skill called .proposed would be the
// staging folder.
Result<void> check_ids(const AgentPaths& paths, std::string_view skill_id) {
  if (auto ok = check_agent_paths(paths, HostErrorKind::Curator); !ok) return ok;
  if (auto ok = check_plain_name(skill_id, "skill id", HostErrorKind::Curator); !ok) return ok;
  if (skill_id == kProposedDir) return curator("skill id `.proposed` is reserved for the proposals folder");
  return {};
}

// Works on decoded code points rather than bytes, because UTF-8 spreads some control characters,
// such as U+0085, over two bytes.
bool has_control(std::string_view s) {
  for (char32_t cp : text::code_points(s))
    if (text::is_control(cp)) return true;
  return false;
}

fs::path proposal_dir(const AgentPaths& paths, std::string_view skill_id) {
  return paths.skills_dir() / std::string(kProposedDir) / std::string(skill_id);
}
fs::path skill_dir(const AgentPaths& paths, std::string_view skill_id) {
  return paths.skills_dir() / std::string(skill_id);
}

// A backup the curator wrote: "<ms>.md", or "<ms>_NNNN.md" for a later one of the same
// millisecond (host/unique_file.hpp). Notes, editor leftovers and sub-folders are no backups.
bool is_backup(const DirEntry& e) {
  std::string_view name = e.name;
  if (!name.ends_with(".md")) return false;
  name.remove_suffix(3);
  // Strips a sequence suffix if there is one: 1700000000000_0001.md has lost its .md above and now
  // loses _0001, leaving only digits. The stem must be longer than five characters, so a bare
  // _0001.md keeps its underscore and fails the digit test below.
  if (name.size() > 5 && name[name.size() - 5] == '_') {
    std::string_view seq = name.substr(name.size() - 4);
    if (!std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    name.remove_suffix(5);
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Content and permission bits of `from`, as a new history entry named by the clock.
Result<fs::path> back_up(const fs::path& from, const fs::path& history) {
  const std::string stem = std::to_string(time::now_ms());
  auto bytes = file::read_file(from);
  if (!bytes) return HostError::io(history / (stem + ".md"), bytes.error());
  return place_unique_file(history, stem, ".md", *bytes, file::permissions_of(from));
}

}  // namespace

Result<std::string> SkillProposal::to_markdown() const {
  const auto refuse = [&](std::string_view field) {
    return curator(fmt::format("proposal `{}`: {} holds a control character", skill_id, field));
  };
  // These checks come before anything is emitted. The message names the field but not its value,
  // so the refused text is not echoed.
  if (has_control(name)) return refuse("name");
  for (const auto& k : keywords)
    if (has_control(k)) return refuse("a keyword");
  for (const auto& t : tool_overlay)
    if (has_control(t)) return refuse("a tool overlay entry");
  if (rationale && has_control(*rationale)) return refuse("the rationale");

  json::OrderedValue front = json::OrderedValue::object();
  front["name"] = name;
  front["priority"] = priority;
  if (!keywords.empty()) front["keywords"] = keywords;
  if (!tool_overlay.empty()) front["tool_overlay"] = tool_overlay;
  if (rationale) front["rationale"] = *rationale;
  std::string yaml_text = yaml::emit(front);

  // What a skill reader will make of it must be exactly these values.
  auto back = yaml::parse(yaml_text);
  // The front matter is dumped and parsed again so that both sides are a json::Value before their
  // dumps are compared. Comparing dumps also catches a changed type: a name of 123 that came back
  // as a number would dump without quotes and be refused.
  if (!back || json::dump(*back) != json::dump(json::Value::parse(json::dump(front)))) {
    return curator(fmt::format("proposal `{}`: front matter does not read back as written", skill_id));
  }

  std::string out = "---\n";
  out += yaml_text;
  out += "---\n";
  out += body;
  // Newlines already at the end of the body are kept as they are. An empty body gets one, so the
  // file then ends in a blank line.
  if (!body.ends_with('\n')) out.push_back('\n');
  return out;
}

Result<fs::path> write_proposal(const AgentPaths& paths, const SkillProposal& proposal) {
  if (auto ok = check_ids(paths, proposal.skill_id); !ok) return ok.error();
  // Rendering comes before the folder is made, so a refused proposal leaves no empty folder behind
  // for list_proposals to report.
  auto text = proposal.to_markdown();
  if (!text) return text.error();
  const fs::path dir = proposal_dir(paths, proposal.skill_id);
  if (auto ok = create_dirs(dir); !ok) return ok.error();
  const fs::path file = dir / "SKILL.md";
  if (auto ok = write_atomic(file, *text); !ok) return ok.error();
  return file;
}

Result<std::vector<std::string>> list_proposals(const AgentPaths& paths) {
  if (auto ok = check_agent_paths(paths, HostErrorKind::Curator); !ok) return ok.error();
  auto entries = list_dir_if_dir(paths.skills_dir() / std::string(kProposedDir));
  if (!entries) return entries.error();
  std::vector<std::string> out;
  // Loose files and names that are not valid UTF-8 are skipped. A folder counts by its name alone,
  // whether or not it holds a SKILL.md.
  for (auto& e : *entries)
    if (e.is_dir() && e.utf8) out.push_back(std::move(e.name));
  return out;
}

Result<bool> reject_proposal(const AgentPaths& paths, std::string_view skill_id) {
  if (auto ok = check_ids(paths, skill_id); !ok) return ok.error();
  const fs::path dir = proposal_dir(paths, skill_id);
  // Having nothing to reject is an answer, not an error.
  if (!path_is_dir(dir)) return false;
  if (auto ok = remove_tree(dir); !ok) return ok.error();
  return true;
}

Result<fs::path> promote_proposal(const AgentPaths& paths, const SkillProposal& proposal,
                                  std::uint64_t history_limit) {
  if (auto ok = check_ids(paths, proposal.skill_id); !ok) return ok.error();
  auto text = proposal.to_markdown();
  if (!text) return text.error();
  const fs::path dir = skill_dir(paths, proposal.skill_id);
  if (auto ok = create_dirs(dir); !ok) return ok.error();
  const fs::path live = dir / "SKILL.md";
  // A first promotion has no live file, so it makes neither a backup nor a history folder.
  if (path_is_file(live)) {
    const fs::path history = dir / ".history";
    if (auto ok = create_dirs(history); !ok) return ok.error();
    // The backup is made before trimming, so it counts towards the limit itself.
    if (auto backup = back_up(live, history); !backup) return backup.error();
    // Only backups are trimmed: anything else kept in .history stays.
    if (auto trimmed = trim_records(history, is_backup, history_limit); !trimmed) return trimmed.error();
  }
  // The live file is replaced last: if the backup or the trimming fails, the function has already
  // returned and the old version is still live.
  if (auto ok = write_atomic(live, *text); !ok) return ok.error();
  return live;
}

Result<std::vector<fs::path>> list_history(const AgentPaths& paths, std::string_view skill_id) {
  if (auto ok = check_ids(paths, skill_id); !ok) return ok.error();
  auto entries = list_dir_if_dir(skill_dir(paths, skill_id) / ".history");
  if (!entries) return entries.error();
  std::vector<fs::path> out;
  out.reserve(entries->size());
  // Entries are not filtered by is_backup here, so a note kept in .history is listed although
  // revert_skill would pass over it.
  for (auto& e : *entries) out.push_back(std::move(e.path));
  return out;
}

Result<std::optional<fs::path>> revert_skill(const AgentPaths& paths, std::string_view skill_id) {
  if (auto ok = check_ids(paths, skill_id); !ok) return ok.error();
  const fs::path dir = skill_dir(paths, skill_id);
  auto backups = list_records(dir / ".history", is_backup);
  if (!backups) return backups.error();
  if (backups->empty()) return std::optional<fs::path>();
  const fs::path live = dir / "SKILL.md";
  // The list runs from oldest to newest, so the last record is the latest backup. It stays in the
  // history, so a second revert with no promotion in between restores the same version.
  if (auto ok = copy_over(backups->back().path, live); !ok) return ok.error();
  return std::optional<fs::path>(live);
}

}  // namespace kelvo::host
