#pragma once
// Checkpoint branches: an agent's working memory saved as checkpoints on named branches
// under agents/<id>/state/checkpoints, so that an agent can fork its state, compare two lines
// of work, go back to another branch and throw old checkpoints away.
//
//   checkpoints/<branch>/<ts_ms>.json   one checkpoint (pretty JSON, fixed key order)
//   checkpoints/CURRENT                 the current branch's id; "main" when absent
//
// Plain functions over the agent's paths, no state between calls, no locks: callers that
// share an agent serialise their calls. Two checkpoints written to one branch in the same
// millisecond both survive: the second is stored as <ts_ms>_0001.json, which sorts after the
// first. Branch ids (and the agent id) must be plain names; anything else is refused with
// HostError::Branching before a path is touched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"
#include "host/paths.hpp"

namespace kelvo::host {

struct Checkpoint {
  std::string branch_id;
  std::string agent_id;
  std::uint64_t ts_ms = 0;
  json::Value working_memory;
  std::optional<json::Value> thread_head;
  std::optional<std::string> parent_branch;
  std::optional<std::filesystem::path> path;
};

struct KeyChange {
  std::string key;
  json::Value a;
  json::Value b;
};

struct BranchDiff {
  std::vector<std::string> added_keys;
  std::vector<std::string> removed_keys;
  std::vector<KeyChange> changed_keys;
};

// The file form: two-space pretty JSON, keys in field order, no final newline.
Result<std::string> checkpoint_to_json(const Checkpoint& checkpoint, const std::filesystem::path& file);
// Reads a checkpoint file's text; `path` becomes `file`.
Result<Checkpoint> checkpoint_from_json(std::string_view text, const std::filesystem::path& file);

Result<Checkpoint> write_checkpoint(const AgentPaths& paths, std::string_view branch_id,
                                    json::Value working_memory,
                                    std::optional<json::Value> thread_head = std::nullopt,
                                    std::optional<std::string> parent_branch = std::nullopt);
// The checkpoint file with the greatest name, or none.
Result<std::optional<Checkpoint>> latest_checkpoint(const AgentPaths& paths, std::string_view branch_id);
// Checkpoint files (extension "json") of the branch, sorted by name.
Result<std::vector<std::filesystem::path>> list_checkpoints(const AgentPaths& paths,
                                                            std::string_view branch_id);
// Branch folders (links not followed), sorted.
Result<std::vector<std::string>> list_branches(const AgentPaths& paths);
Result<void> switch_branch(const AgentPaths& paths, std::string_view branch_id);
Result<std::string> current_branch(const AgentPaths& paths);
// A first checkpoint of `new_branch` copying the newest one of `source`.
Result<Checkpoint> fork_branch(const AgentPaths& paths, std::string_view source,
                               std::string_view new_branch);
// Removes the oldest entries until `keep` remain; the number of files removed.
Result<std::uint64_t> prune_branch(const AgentPaths& paths, std::string_view branch_id,
                                   std::uint64_t keep);
// "main" needs `force`; a missing branch is fine.
Result<void> delete_branch(const AgentPaths& paths, std::string_view branch_id, bool force);
// Top-level keys of the newest working memories of a and b.
Result<BranchDiff> diff_branches(const AgentPaths& paths, std::string_view a, std::string_view b);
// The comparison alone (a working memory that is not an object has no keys).
BranchDiff diff_working_memory(const json::Value& a, const json::Value& b);

}  // namespace kelvo::host
