#pragma once
// Fixtures for the coding-CLI suites: fake programs put first on PATH, a private tmux server,
// and waiting for something that happens in the background.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "temp_files.hpp"

namespace kelvo::testing {

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// True while the process exists and is not a zombie.
inline bool process_running(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True while the process exists at all (a zombie included).
inline bool process_exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A folder of fake programs, first on PATH for the fixture's life.
class FakeBin {
 public:
  FakeBin() : path_("PATH", dir_.path().string() + ":" + inherited_path()) {}

  // A shell script named `name` running `body`.
  std::filesystem::path add(const std::string& name, const std::string& body) const {
    auto file = dir_.path() / name;
    write_file(file, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return file;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static std::string inherited_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  TempRoot dir_;
  ScopedEnv path_;
};

// A tmux server of the fixture's own (TMUX_TMPDIR in a temporary folder, TMUX unset, a known
// terminal type), killed at the end.
class PrivateTmux {
 public:
  PrivateTmux() : tmpdir_("TMUX_TMPDIR", dir_.path().string()), tmux_("TMUX", std::nullopt), term_("TERM", "xterm-256color") {}
  ~PrivateTmux() { (void)std::system("tmux kill-server >/dev/null 2>&1"); }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  static bool has_session(const std::string& name) {
    return std::system(("tmux has-session -t '" + name + "' >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  TempRoot dir_;
  ScopedEnv tmpdir_;
  ScopedEnv tmux_;
  ScopedEnv term_;
};

}  // namespace kelvo::testing
