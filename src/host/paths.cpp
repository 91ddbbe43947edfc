/*
 * Resolves the host root from the environment, checks ids that become folder names, and creates or
 * lists the folders of the tree. default_root leans on expand_tilde and home_dir, which read
 * variables through env_text. Both ensure methods create their folders through ensure_all.
 */
#include "host/paths.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "host/files.hpp"

namespace kelvo::host {

namespace {

// A variable that is set but empty yields an empty string, not nullopt. The text is copied because
// a later change to the environment may invalidate the pointer.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Stops at the first failure and leaves the folders already created in place.
Result<void> ensure_all(std::initializer_list<fs::path> dirs) {
  for (const auto& d : dirs) {
    if (auto r = create_dirs(d); !r) return r;
  }
  return {};
}

}  // namespace

fs::path home_dir() { return fs::path(env_text("HOME").value_or("/tmp")); }

fs::path expand_tilde(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw == "~") return home_dir();
  // With HOME=/h, "~/x" becomes "/h/x", while "~bob/x" matches neither test and is returned as it
  // came.
  if (raw.size() > 1 && raw.compare(0, 2, "~/") == 0) {
    // The lossy text of the rest: bytes that are not UTF-8 are replaced.
    return home_dir() / display_path(fs::path(raw.substr(2)));
  }
  return path;
}

fs::path default_root() {
  if (auto v = env_text("KELVO_HOST_ROOT")) return expand_tilde(fs::path(*v));
  return home_dir() / ".kelvo" / "host";
}

std::optional<std::string> plain_name_problem(std::string_view id) {
  if (id.empty()) return std::string("must not be empty");
  // Dots are refused only as the whole id; "..a" passes, since it names an ordinary folder.
  if (id == "." || id == "..") return std::string("must not be `.` or `..`");
  if (id.find('/') != std::string_view::npos) return std::string("must not contain a path separator");
  if (id.find('\0') != std::string_view::npos) return std::string("must not contain a NUL byte");
  return std::nullopt;
}

Result<void> check_plain_name(std::string_view id, std::string_view what, HostErrorKind kind) {
  if (auto problem = plain_name_problem(id)) {
    return HostError::message(kind, fmt::format("{} `{}` is not a plain name: {}", what, id, *problem));
  }
  return {};
}

Result<void> check_agent_paths(const AgentPaths& paths, HostErrorKind kind) {
  // The id becomes a folder name: one that is not a plain name would reach folders outside
  // agents/ (or above the root).
  if (auto ok = check_plain_name(paths.agent_id(), "agent id", kind); !ok) return ok;
  // The id's own NUL bytes were caught by the check above, so only the root is left to test.
  if (paths.root().native().find('\0') != std::string::npos) return nul_in_path(paths.root());
  return {};
}

Result<void> AgentPaths::ensure() const {
  if (auto ok = check_agent_paths(*this); !ok) return ok;
  return ensure_all({dir(), skills_dir(), hooks_dir(), state_dir(), threads_dir(), checkpoints_dir()});
}

Result<void> HostPaths::ensure() const {
  // The evals and mcp folders are not created here; load_mcp_servers reads a missing folder as no
  // servers.
  return ensure_all({root_, agents_dir(), channels_dir(), crons_dir(), tools_dir(), registry_dir()});
}

std::vector<std::string> HostPaths::list_agent_ids() const {
  std::vector<std::string> ids;
  if (!path_is_dir(agents_dir())) return ids;
  auto entries = list_dir(agents_dir());
  // The folder can vanish or be unreadable after the test above, so a listing error also gives an
  // empty result.
  if (!entries) return ids;
  for (auto& e : *entries) {
    if (e.is_dir() && e.utf8 && !e.dot) ids.push_back(std::move(e.name));
  }
  return ids;
}

}  // namespace kelvo::host
