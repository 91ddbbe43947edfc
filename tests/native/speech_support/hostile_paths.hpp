#pragma once
// Paths that name something other than a regular file, for the tests that a read of an outside
// path (an audio file, a key file) refuses them at once, and a bound on the child process of a
// death test that reads one: a read that blocks or never ends then kills the child, failing the
// test instead of hanging it or filling memory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "speech_support/temp_dir.hpp"

namespace kelvo::testing {

struct HostilePath {
  std::string what;
  std::filesystem::path path;
};

// In `dir`: a FIFO nobody writes to (a blocking open never returns), the read end of a pipe
// whose write end stays open here, named as /dev/fd/N is (like /dev/stdin: a read waits for
// the writer), and /dev/zero (a read never ends).
class HostilePaths {
 public:
  explicit HostilePaths(const TempDir& dir) {
    const std::filesystem::path fifo = dir.path() / "fifo.wav";
    if (::mkfifo(fifo.c_str(), 0600) == 0) paths_.push_back({"a FIFO without a writer", fifo});
    if (::pipe(pipe_) == 0) paths_.push_back({"a pipe with a live writer", "/dev/fd/" + std::to_string(pipe_[0])});
    paths_.push_back({"a device that never ends", "/dev/zero"});
  }
  ~HostilePaths() {
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  HostilePaths(const HostilePaths&) = delete;
  HostilePaths& operator=(const HostilePaths&) = delete;

  const std::vector<HostilePath>& all() const { return paths_; }

 private:
  int pipe_[2] = {-1, -1};
  std::vector<HostilePath> paths_;
};

// First thing in a death test's statement: the child dies after `seconds`.
inline void bound_child(unsigned seconds) { ::alarm(seconds); }

}  // namespace kelvo::testing
