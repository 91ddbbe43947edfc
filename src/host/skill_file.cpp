/*
 * Turns skill folders on disk into definitions, creates new ones from a template, checks them, and
 * picks those that suit a message. Reading and validating share one folder listing, so both see
 * the same set of skills, but reading gives up at the first bad file while validating records the
 * problem and goes on. Scaffolding checks its names first, then makes the folder, then claims the
 * file. Selection works purely on definitions already loaded and touches no disk.
 */
#include "host/skill_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "host/files.hpp"
#include "host/markdown.hpp"
#include "host/unique_file.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

namespace {

// The skill folders of `skills_dir`: UTF-8 names not beginning with a dot, folders with links
// followed, in byte order.
Result<std::vector<DirEntry>> skill_folders(const fs::path& skills_dir) {
  std::vector<DirEntry> out;
  auto entries = list_dir_if_dir(skills_dir);
  if (!entries) return entries.error();
  for (auto& e : *entries) {
    // The dot test also keeps .proposed, which scaffold_skill refuses as an id, from being read or
    // validated as a skill.
    if (e.utf8 && !e.dot && e.is_dir_following()) out.push_back(std::move(e));
  }
  return out;
}

// A list key: absent or null is empty; anything but a list of strings is refused.
bool read_list(const json::Value& fm, const char* key, std::vector<std::string>& out) {
  auto it = fm.find(key);
  // A YAML key with nothing after its colon is null, so a bare `keywords:` means an empty list.
  if (it == fm.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    // Strings ahead of the bad item are already in `out` by now; read_skills abandons the skill on
    // false, so the partial list is not used.
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

Result<std::vector<SkillDefinition>> read_skills(const fs::path& skills_dir) {
  auto folders = skill_folders(skills_dir);
  if (!folders) return folders.error();
  std::vector<SkillDefinition> skills;
  for (const auto& folder : *folders) {
    fs::path file = folder.path / "SKILL.md";
    if (!path_is_file(file)) continue;
    auto doc = MarkdownDoc::read(file);
    // One file that does not read fails the whole call; the skills gathered so far are dropped.
    if (!doc) return doc.error();
    const json::Value& fm = doc->frontmatter;
    SkillDefinition s;
    s.id = folder.name;
    auto name = fm.find("name");
    // Unlike the list keys below, a name of the wrong type is no error: the folder name stands in
    // for it.
    s.name = name != fm.end() && name->is_string() ? name->get<std::string>() : folder.name;
    auto priority = fm.find("priority");
    if (priority != fm.end() && priority->is_number_unsigned()) {
      // The clamp has to come before the narrowing: 300 becomes 255 here, where the cast alone
      // would wrap it to 44. A value not held as an unsigned number, such as -1, leaves the
      // default of 5.
      s.priority = static_cast<std::uint8_t>(std::min<std::uint64_t>(priority->get<std::uint64_t>(), 255));
    }
    // The pairs hold pointers into `s`, so read_list fills the fields in place.
    for (auto [key, list] : {std::pair{"keywords", &s.keywords}, std::pair{"tool_overlay", &s.tool_overlay},
                             std::pair{"memory_namespace", &s.memory_namespace}}) {
      if (!read_list(fm, key, *list)) return HostError::markdown(file, fmt::format("`{}` must be a list of strings", key));
    }
    s.instruction_fragment = std::move(doc->body);
    s.source_path = file;
    skills.push_back(std::move(s));
  }
  return skills;
}

Result<fs::path> scaffold_skill(const AgentPaths& paths, std::string_view skill_id, std::string_view name,
                                std::uint8_t priority, const std::vector<std::string>& keywords) {
  // The agent id, and the skill id, become folder names; .proposed is the curator's staging
  // folder, no skill.
  if (auto ok = check_agent_paths(paths); !ok) {
    // An Io failure keeps its own kind; other refusals are restated as errors of this skill.
    if (ok.error().kind() == HostErrorKind::Io) return ok.error();
    return HostError::skill(std::string(skill_id), ok.error().text());
  }
  // This must come before the join below, since std::filesystem lets an absolute right-hand path
  // replace the left one.
  if (auto ok = check_plain_name(skill_id, "skill id"); !ok) {
    return HostError::skill(std::string(skill_id), ok.error().text());
  }
  if (skill_id == ".proposed") return HostError::skill(std::string(skill_id), "the name is reserved for the proposals folder");
  fs::path folder = paths.skills_dir() / skill_id;
  if (auto made = create_dirs(folder); !made) return made.error();
  fs::path file = folder / "SKILL.md";
  if (path_exists_no_follow(file)) {
    return HostError::skill(std::string(skill_id), fmt::format("{} already exists", display_path(file)));
  }
  // The front matter goes through the YAML writer so that a name or keyword YAML would read
  // differently (": ", a leading indicator) is quoted and reads back as written.
  json::OrderedValue fm = json::OrderedValue::object();
  fm["name"] = std::string(name);
  fm["priority"] = priority;
  // An absent key reads back as an empty list, so leaving it out loses nothing. select_skills_for
  // does not pick such a skill until it is given keywords.
  if (!keywords.empty()) fm["keywords"] = keywords;
  auto yaml = write_yaml(fm, file);
  if (!yaml) return yaml.error();
  // The closing marker must start its own line, so this relies on the YAML text ending in a line
  // feed.
  std::string content = "---\n" + *yaml + "---\nDescribe this skill.\n";
  // Placed exclusively: a SKILL.md that appeared since the check above is never replaced.
  auto placed = place_new_file(file, content);
  if (!placed) return placed.error();
  // A false value is not a failed write but a name taken in the meantime, so it gets the same
  // message as the earlier check.
  if (!*placed) return HostError::skill(std::string(skill_id), fmt::format("{} already exists", display_path(file)));
  return file;
}

Result<std::vector<SkillValidationReport>> validate_skills(const AgentPaths& paths) {
  if (auto ok = check_agent_paths(paths); !ok) return ok.error();
  auto folders = skill_folders(paths.skills_dir());
  if (!folders) return folders.error();
  std::vector<SkillValidationReport> reports;
  for (const auto& folder : *folders) {
    SkillValidationReport r{folder.name, folder.path / "SKILL.md", {}, {}};
    if (!path_is_file(r.path)) {
      r.errors.push_back(fmt::format("missing SKILL.md at {}", display_path(r.path)));
    } else if (auto doc = MarkdownDoc::read(r.path); !doc) {
      r.errors.push_back(doc.error().to_string());
    } else {
      if (doc->frontmatter.empty()) r.warnings.emplace_back("no YAML frontmatter");
      // Trimming serves the test only: a body of blank lines is warned about here, yet read_skills
      // keeps it as it is.
      if (text::trim(doc->body).empty()) r.warnings.emplace_back("empty body \xE2\x80\x94 no instruction fragment");
    }
    // Folders with nothing to report are listed too, with ok() true.
    reports.push_back(std::move(r));
  }
  return reports;
}

std::vector<SkillDefinition> select_skills_for(const std::vector<SkillDefinition>& skills,
                                               std::string_view user_message) {
  std::string message = text::to_lower(user_message);
  std::vector<SkillDefinition> chosen;
  for (const auto& s : skills) {
    // With no keywords any_of is false, so the skill is left out whatever its priority.
    bool hit = std::any_of(s.keywords.begin(), s.keywords.end(),
                           [&](const std::string& k) { return text::contains_lowered(message, k); });
    if (hit) chosen.push_back(s);
  }
  // Priorities 5, 9, 5 with ids b, c, a come out as c, a, b.
  std::stable_sort(chosen.begin(), chosen.end(), [](const SkillDefinition& a, const SkillDefinition& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.id < b.id;
  });
  return chosen;
}

}  // namespace kelvo::host
