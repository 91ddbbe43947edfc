/*
 * Saves an agent's working memory as JSON files, one folder per branch, and reads it back from the
 * file whose name sorts last. Functions given agent paths put the ids through check_ids before
 * branch_dir or any file call turns them into a path. Writing goes through checkpoint_to_json and
 * then place_new_file, which claims the name; reading goes through read_newest and
 * checkpoint_from_json. A fork is those two joined: the newest record of the source is written as
 * a new record of the target. CURRENT is kept apart from this: switch_branch writes it,
 * current_branch reads it, and the other functions work on the branch id they are given.
 */
#include "host/branching.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "host/files.hpp"
#include "host/unique_file.hpp"

template <>
struct kelvo::record::Read<kelvo::host::Checkpoint> {
  static Result<kelvo::host::Checkpoint> read(const Node& node) {
    using kelvo::host::Checkpoint;
    // The table is built on the first read and shared by later ones. The names here must match the
    // members checkpoint_to_json writes, or stored checkpoints stop reading back.
    static const auto fields = Fields<Checkpoint>("struct Checkpoint")
                                   .required("branch_id", &Checkpoint::branch_id)
                                   .required("agent_id", &Checkpoint::agent_id)
                                   .required("ts_ms", &Checkpoint::ts_ms)
                                   .required("working_memory", &Checkpoint::working_memory)
                                   .optional("thread_head", &Checkpoint::thread_head)
                                   .optional("parent_branch", &Checkpoint::parent_branch)
                                   .optional("path", &Checkpoint::path);
    return fields.read(node);
  }
};

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;

HostError branching(std::string message) {
  return HostError::message(HostErrorKind::Branching, std::move(message));
}

// The agent id and every branch id become folder names under the agent's state; a branch
// called CURRENT would be the current-branch file's name.
Result<void> check_ids(const AgentPaths& paths, std::initializer_list<std::string_view> branches) {
  // The agent paths are checked even when the list of branches is empty; list_branches and
  // current_branch pass an empty list for just this check.
  if (auto ok = check_agent_paths(paths, HostErrorKind::Branching); !ok) return ok;
  for (auto id : branches) {
    if (auto ok = check_plain_name(id, "branch id", HostErrorKind::Branching); !ok) return ok;
    if (id == "CURRENT") return branching("branch id `CURRENT` is reserved for the current-branch file");
  }
  return {};
}

fs::path branch_dir(const AgentPaths& paths, std::string_view branch_id) {
  return paths.checkpoints_dir() / std::string(branch_id);
}

// Converts by writing the value out and parsing it again, so each call costs a full pass over the
// working memory.
json::OrderedValue ordered(const json::Value& v) {
  // Objects keep their sorted key order on the way across.
  return json::OrderedValue::parse(json::dump(v));
}

// A checkpoint file: extension exactly "json"; whether it is a regular file is not asked.
bool is_checkpoint(const DirEntry& e) { return e.extension() == "json"; }

// Relies on list_records returning names in ascending order, so the last one is the newest. When
// that file cannot be read or parsed the error is returned; there is no falling back to an older
// checkpoint.
Result<std::optional<Checkpoint>> read_newest(const fs::path& dir) {
  auto files = list_records(dir, is_checkpoint);
  if (!files) return files.error();
  if (files->empty()) return std::optional<Checkpoint>();
  const fs::path& file = files->back().path;
  auto text = read_text(file);
  if (!text) return text.error();
  auto cp = checkpoint_from_json(*text, file);
  if (!cp) return cp.error();
  return std::optional<Checkpoint>(std::move(*cp));
}

}  // namespace

// The file argument serves error messages, while the stored path comes from cp.path. Nesting is
// checked before ordered() dumps and parses the values. An absent thread_head is stored as null,
// the same text as one holding a JSON null.
Result<std::string> checkpoint_to_json(const Checkpoint& cp, const fs::path& file) {
  if (auto fits = check_nesting(file, cp.working_memory); !fits) return fits.error();
  if (cp.thread_head) {
    if (auto fits = check_nesting(file, *cp.thread_head); !fits) return fits.error();
  }
  json::OrderedValue doc = json::OrderedValue::object();
  doc["branch_id"] = cp.branch_id;
  doc["agent_id"] = cp.agent_id;
  doc["ts_ms"] = cp.ts_ms;
  doc["working_memory"] = ordered(cp.working_memory);
  doc["thread_head"] = cp.thread_head ? ordered(*cp.thread_head) : json::OrderedValue();
  doc["parent_branch"] = cp.parent_branch ? json::OrderedValue(*cp.parent_branch) : json::OrderedValue();
  if (cp.path) {
    std::string p = cp.path->string();
    // A file name may hold bytes that are not UTF-8, but a JSON string may not, so such a path is
    // refused here rather than written.
    if (!text::is_valid_utf8(p)) return HostError::json(file, "path is not valid UTF-8");
    doc["path"] = std::move(p);
  } else {
    doc["path"] = nullptr;
  }
  return json::dump_pretty(doc);
}

Result<Checkpoint> checkpoint_from_json(std::string_view text, const fs::path& file) {
  auto cp = record::read_text<Checkpoint>(text);
  if (!cp) return HostError::json(file, cp.error().to_string());
  // The location just read from replaces the path stored in the record, so a checkpoint whose
  // folder was moved or copied still reports where it lies now.
  cp->path = file;
  return std::move(*cp);
}

// The time is taken once and names the file: at 1700000000000 the first try is 1700000000000.json,
// then 1700000000000_0001.json and so on. The text is complete before a name is claimed, so a
// value that cannot be serialised leaves the branch folder but no checkpoint.
Result<Checkpoint> write_checkpoint(const AgentPaths& paths, std::string_view branch_id,
                                    json::Value working_memory, std::optional<json::Value> thread_head,
                                    std::optional<std::string> parent_branch) {
  if (auto ok = check_ids(paths, {branch_id}); !ok) return ok.error();
  const fs::path dir = branch_dir(paths, branch_id);
  if (auto ok = create_dirs(dir); !ok) return ok.error();
  Checkpoint cp{std::string(branch_id), paths.agent_id(), time::now_ms(), std::move(working_memory),
                std::move(thread_head), std::move(parent_branch), std::nullopt};
  const std::string stem = std::to_string(cp.ts_ms);
  // The record names its own file, which is only known once the name is claimed; the plain
  // name is by far the usual one, so serialise for it and redo on a same-millisecond clash.
  cp.path = dir / (stem + ".json");
  auto text = checkpoint_to_json(cp, *cp.path);
  if (!text) return text.error();
  auto placed = place_new_file(*cp.path, *text);
  if (!placed) return placed.error();
  if (*placed) return cp;
  for (unsigned n = 1; n <= 9999; ++n) {
    // The order of names is the order of age. A dot sorts before an underscore, which puts the
    // plain name first, and the four padded digits keep _0010 after _0009; the loop stops at 9999
    // because a fifth digit would break that order.
    cp.path = dir / fmt::format("{}_{:04}.json", stem, n);
    text = checkpoint_to_json(cp, *cp.path);
    if (!text) return text.error();
    placed = place_new_file(*cp.path, *text);
    if (!placed) return placed.error();
    if (*placed) return cp;
  }
  // Reached when the plain name and the 9999 numbered ones are taken; the error names the plain
  // file.
  return HostError::io(dir / (stem + ".json"), std::make_error_code(std::errc::file_exists));
}

Result<std::optional<Checkpoint>> latest_checkpoint(const AgentPaths& paths, std::string_view branch_id) {
  if (auto ok = check_ids(paths, {branch_id}); !ok) return ok.error();
  return read_newest(branch_dir(paths, branch_id));
}

// Goes by names alone and opens no file, so a checkpoint that latest_checkpoint fails to parse is
// still listed.
Result<std::vector<fs::path>> list_checkpoints(const AgentPaths& paths, std::string_view branch_id) {
  if (auto ok = check_ids(paths, {branch_id}); !ok) return ok.error();
  auto files = list_records(branch_dir(paths, branch_id), is_checkpoint);
  if (!files) return files.error();
  std::vector<fs::path> out;
  out.reserve(files->size());
  for (auto& f : *files) out.push_back(std::move(f.path));
  return out;
}

Result<std::vector<std::string>> list_branches(const AgentPaths& paths) {
  if (auto ok = check_ids(paths, {}); !ok) return ok.error();
  auto entries = list_dir(paths.checkpoints_dir());
  if (!entries) return entries.error();
  std::vector<std::string> out;
  // Asking for a folder leaves out the CURRENT file, which lies beside the branches. A folder
  // whose name is not UTF-8 is skipped too.
  for (auto& e : *entries)
    if (e.is_dir() && e.utf8) out.push_back(std::move(e.name));
  return out;
}

// Does not ask whether the branch has a folder, so an agent can switch to a branch before its
// first checkpoint is written.
Result<void> switch_branch(const AgentPaths& paths, std::string_view branch_id) {
  if (auto ok = check_ids(paths, {branch_id}); !ok) return ok;
  if (auto ok = create_dirs(paths.checkpoints_dir()); !ok) return ok;
  return write_atomic(paths.checkpoints_dir() / "CURRENT", branch_id);
}

Result<std::string> current_branch(const AgentPaths& paths) {
  if (auto ok = check_ids(paths, {}); !ok) return ok.error();
  auto text = read_text_if_file(paths.checkpoints_dir() / "CURRENT");
  if (!text) return text.error();
  if (!*text) return std::string("main");
  // Trimmed so that a newline added by an editor does not become part of the id.
  return std::string(text::trim(**text));
}

// The target need not be new: if it already has checkpoints, the copy joins them under the current
// time. The source's files are left as they are, and its id is recorded as parent_branch.
Result<Checkpoint> fork_branch(const AgentPaths& paths, std::string_view source, std::string_view new_branch) {
  if (auto ok = check_ids(paths, {source, new_branch}); !ok) return ok.error();
  auto newest = read_newest(branch_dir(paths, source));
  if (!newest) return newest.error();
  if (!*newest) return branching(fmt::format("no checkpoint to fork from in `{}`", source));
  Checkpoint& from = **newest;
  return write_checkpoint(paths, new_branch, std::move(from.working_memory), std::move(from.thread_head),
                          std::string(source));
}

// A stray entry also uses up a place in `keep`. With keep 2 and the entries 100.json, 200.json,
// 300.json and notes.txt, the first two go, and one checkpoint stays beside notes.txt.
Result<std::uint64_t> prune_branch(const AgentPaths& paths, std::string_view branch_id, std::uint64_t keep) {
  if (auto ok = check_ids(paths, {branch_id}); !ok) return ok.error();
  // Every entry of the branch folder counts, checkpoint file or not: what a crash or a user
  // left there goes first when its name sorts first.
  return trim_records(branch_dir(paths, branch_id), [](const DirEntry&) { return true; }, keep);
}

// CURRENT is not touched, so after deleting the branch it names, current_branch goes on returning
// that id until the next switch_branch.
Result<void> delete_branch(const AgentPaths& paths, std::string_view branch_id, bool force) {
  if (branch_id == "main" && !force) return branching("refusing to delete `main` without force");
  if (auto ok = check_ids(paths, {branch_id}); !ok) return ok;
  const fs::path dir = branch_dir(paths, branch_id);
  if (!path_is_dir(dir)) return {};
  return remove_tree(dir);
}

// Reads as the step from a to b. With a = {"x":1,"y":2} and b = {"y":3,"z":4}, x is removed, y is
// changed from 2 to 3 and z is added. Nested values are not taken apart: a change deep inside y
// reports y with both whole values.
BranchDiff diff_working_memory(const json::Value& a, const json::Value& b) {
  static const json::Value kNoKeys = json::Value::object();
  const json::Value& ma = a.is_object() ? a : kNoKeys;
  const json::Value& mb = b.is_object() ? b : kNoKeys;
  BranchDiff diff;
  // Both objects iterate their keys in ascending byte order, so the lists come out sorted.
  for (auto it = ma.begin(); it != ma.end(); ++it) {
    auto other = mb.find(it.key());
    if (other == mb.end()) {
      diff.removed_keys.push_back(it.key());
    } else if (!json::strict_equal(it.value(), *other)) {
      diff.changed_keys.push_back(KeyChange{it.key(), it.value(), *other});
    }
  }
  for (auto it = mb.begin(); it != mb.end(); ++it)
    if (!ma.contains(it.key())) diff.added_keys.push_back(it.key());
  return diff;
}

// Unlike latest_checkpoint, a branch without a checkpoint is an error here, since there would be
// nothing to compare; a is tested before b.
Result<BranchDiff> diff_branches(const AgentPaths& paths, std::string_view a, std::string_view b) {
  if (auto ok = check_ids(paths, {a, b}); !ok) return ok.error();
  auto ca = read_newest(branch_dir(paths, a));
  if (!ca) return ca.error();
  if (!*ca) return branching(fmt::format("no checkpoint in branch `{}`", a));
  auto cb = read_newest(branch_dir(paths, b));
  if (!cb) return cb.error();
  if (!*cb) return branching(fmt::format("no checkpoint in branch `{}`", b));
  return diff_working_memory((*ca)->working_memory, (*cb)->working_memory);
}

}  // namespace kelvo::host
