/*
 * Prepares everything exec needs while still in the parent: environment, arguments, program path
 * and pipes. The environment is laid out first, then the defaults, because the program look-up
 * reads the PATH that results from both. Failures come back through the error argument together
 * with an empty or false result.
 */
#include "coding_cli_isolator/launch.hpp"

#include <cerrno>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kelvo::coding_cli::detail {
namespace {

// The pointers lead into the strings themselves, so changing or moving the items afterwards
// invalidates them.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Moves a descriptor above 2, keeping it close-on-exec.
bool lift(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

}  // namespace

std::vector<char*> Launch::argv_ptrs() { return pointers(argv); }
std::vector<char*> Launch::envp_ptrs() { return pointers(envp); }

std::optional<Launch> prepare_launch(const CliCommand& command, std::error_code& error,
                                     const std::vector<std::pair<std::string, std::string>>& defaults) {
  Launch l;
  std::map<std::string, std::string> set;  // what the child's environment ends up holding, for look-ups
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (command.env.count(name) != 0) continue;
    l.envp.emplace_back(entry);
    // An inherited entry without '=' is passed on as it is but cannot be looked up.
    if (eq != std::string_view::npos) set[name] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : command.env) {
    l.envp.push_back(k + "=" + v);
    set[k] = v;
  }
  for (const auto& [k, v] : defaults) {
    auto it = set.find(k);
    if (it != set.end() && !it->second.empty()) continue;
    // Set but empty: the old entry goes first, so that the name does not appear twice.
    if (it != set.end()) {
      for (auto e = l.envp.begin(); e != l.envp.end(); ++e) {
        // Comparing with the '=' included keeps a default for FOO from matching FOOBAR=1.
        if (e->compare(0, k.size() + 1, k + "=") == 0) {
          l.envp.erase(e);
          break;
        }
      }
    }
    l.envp.push_back(k + "=" + v);
  }

  l.argv.push_back(command.program);
  for (const auto& a : command.args) l.argv.push_back(a);
  l.cwd = command.cwd.native();

  // A name with a slash is taken as given, without checking that the file exists.
  if (command.program.find('/') != std::string::npos) {
    l.path = command.program;
  } else if (!command.program.empty()) {
    auto path_var = set.find("PATH");
    std::string_view dirs = path_var != set.end() ? std::string_view(path_var->second) : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // An empty PATH element means the current directory: "/a::/b" tries /a/x, ./x and /b/x for
      // program x.
      std::string candidate(dir.empty() ? std::string_view(".") : dir);
      candidate += '/';
      candidate += command.program;
      if (is_executable_file(candidate)) {
        l.path = std::move(candidate);
        break;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  // Also reached for an empty program name, which skips the search.
  if (l.path.empty()) {
    error = std::error_code(ENOENT, std::generic_category());
    return std::nullopt;
  }
  return l;
}

bool make_pipe(int fds[2], std::error_code& error) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  // With descriptor 0 free, pipe2 may return it; lift then replaces it with the lowest free one
  // from 3 up. On failure lift leaves its descriptor unchanged, so both ends can still be closed
  // below.
  if (!lift(fds[0]) || !lift(fds[1])) {
    // Saved before the closes, which may overwrite errno.
    error = std::error_code(errno, std::generic_category());
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  return true;
}

}  // namespace kelvo::coding_cli::detail
