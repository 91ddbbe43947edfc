#pragma once
// What both ways of starting a child need before any process exists: the program found on
// the search path and the argument and environment arrays in the form exec takes.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "coding_cli_core/cli_command.hpp"

namespace kelvo::coding_cli::detail {

struct Launch {
  std::string path;                // the program to exec
  std::vector<std::string> argv;   // program name first
  std::vector<std::string> envp;   // "NAME=value"
  std::string cwd;

  // Null-terminated views of argv and envp, valid while this Launch lives unchanged.
  std::vector<char*> argv_ptrs();
  std::vector<char*> envp_ptrs();
};

// Lays the command's variables over this process's environment (an entry replaces the
// inherited variable of its name) and looks the program up on the resulting PATH when its
// name has no slash. `defaults` are added only where neither sets the variable (or sets it
// empty). Fails with the error of the look-up (ENOENT when nothing is found).
std::optional<Launch> prepare_launch(const CliCommand& command, std::error_code& error,
                                     const std::vector<std::pair<std::string, std::string>>& defaults = {});

// A pipe whose two ends are close-on-exec and above the standard descriptors (so that a
// dup2 onto 0, 1 or 2 always clears the flag in the child).
bool make_pipe(int fds[2], std::error_code& error);

}  // namespace kelvo::coding_cli::detail
