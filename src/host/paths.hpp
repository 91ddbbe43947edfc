#pragma once
// The host folder tree: where the root is, the name of every file and folder under it, and
// the plain-name rule for ids that become folder or file names.
//
// Path types only compute paths; apart from ensure() and list_agent_ids() they never touch
// the file system, and a path they return need not exist. They check nothing either: an
// operation that takes an id from its caller and reads, writes, creates or removes something
// with it checks the id with check_plain_name() first, so every path stays below the folder
// it belongs to.
//
//   HostPaths host(default_root());
//   if (auto ok = check_plain_name(id, "agent id"); !ok) return ok.error();
//   auto yaml = host.agent(id).agent_yaml();   // <root>/agents/<id>/agent.yaml
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

// The home folder: $HOME when set and valid UTF-8, else "/tmp".
fs::path home_dir();
// "~" alone becomes the home folder, "~/rest" the home folder joined with "rest"; anything
// else (a tilde inside, "~user") is returned byte for byte.
fs::path expand_tilde(const fs::path& path);
// $KELVO_HOST_ROOT (tilde-expanded) when set and valid UTF-8, else <home>/.kelvo/host.
fs::path default_root();

// Why `id` is not a plain name (empty, holds a path separator or a NUL byte, "." or ".."),
// or nothing when it is one.
std::optional<std::string> plain_name_problem(std::string_view id);
// Refuses an id that is not a plain name, as a one-message error of `kind` (AgentSpec by
// default): "{what} `{id}` is not a plain name: {problem}".
Result<void> check_plain_name(std::string_view id, std::string_view what,
                              HostErrorKind kind = HostErrorKind::AgentSpec);

class AgentPaths;
// What every operation on an agent's folder checks first: the agent id is a plain name
// (refused as a one-message error of `kind`, as check_plain_name words it), and the root
// holds no NUL byte (refused as the Io error of a path that names no file).
Result<void> check_agent_paths(const AgentPaths& paths, HostErrorKind kind = HostErrorKind::AgentSpec);

class AgentPaths {
 public:
  AgentPaths(fs::path root, std::string agent_id) : root_(std::move(root)), agent_id_(std::move(agent_id)) {}

  const fs::path& root() const noexcept { return root_; }
  const std::string& agent_id() const noexcept { return agent_id_; }

  fs::path dir() const { return root_ / "agents" / agent_id_; }
  fs::path agent_yaml() const { return dir() / "agent.yaml"; }
  fs::path soul_md() const { return dir() / "SOUL.md"; }
  fs::path rules_md() const { return dir() / "RULES.md"; }
  fs::path memory_md() const { return dir() / "MEMORY.md"; }
  fs::path user_md() const { return dir() / "USER.md"; }
  fs::path skills_dir() const { return dir() / "skills"; }
  fs::path hooks_dir() const { return dir() / "hooks"; }
  fs::path state_dir() const { return dir() / "state"; }
  fs::path threads_dir() const { return state_dir() / "threads"; }
  fs::path checkpoints_dir() const { return state_dir() / "checkpoints"; }
  fs::path memory_db() const { return state_dir() / "memory.db"; }

  // Creates the agent folder, skills, hooks, state, state/threads and state/checkpoints, in
  // that order; the first folder that cannot be created is the Io error. An agent id that is
  // not a plain name is refused (AgentSpec) before anything is created.
  Result<void> ensure() const;

  friend bool operator==(const AgentPaths&, const AgentPaths&) = default;

 private:
  fs::path root_;
  std::string agent_id_;
};

class HostPaths {
 public:
  // Stores expand_tilde(root).
  explicit HostPaths(const fs::path& root) : root_(expand_tilde(root)) {}

  const fs::path& root() const noexcept { return root_; }

  fs::path config_yaml() const { return root_ / "config.yaml"; }
  fs::path agents_md() const { return root_ / "AGENTS.md"; }
  fs::path events_jsonl() const { return root_ / "events.jsonl"; }
  fs::path agents_dir() const { return root_ / "agents"; }
  fs::path channels_dir() const { return root_ / "channels"; }
  fs::path crons_dir() const { return root_ / "crons"; }
  fs::path tools_dir() const { return root_ / "tools"; }
  fs::path registry_dir() const { return root_ / "registry"; }
  fs::path evals_dir() const { return root_ / "evals"; }
  fs::path mcp_dir() const { return root_ / "mcp"; }

  AgentPaths agent(std::string agent_id) const { return AgentPaths(root_, std::move(agent_id)); }

  // Creates the root, agents, channels, crons, tools and registry, in that order.
  Result<void> ensure() const;
  // The folders directly under agents (symbolic links not followed) whose names are UTF-8
  // and do not begin with a dot, in ascending byte order. Never fails: an absent or
  // unreadable folder lists as empty.
  std::vector<std::string> list_agent_ids() const;

  friend bool operator==(const HostPaths&, const HostPaths&) = default;

 private:
  fs::path root_;
};

}  // namespace kelvo::host
