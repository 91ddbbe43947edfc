#pragma once
// One program invocation, built by a vendor adapter or by the harness and handed by value to
// an isolator. The builder operations consume the command and hand it back, so calls chain:
//
//   CliCommand cmd = CliCommand("tmux", dir).arg("new-session").arg("-d").flag_value("-s", name);
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::coding_cli {

struct CliCommand {
  std::string program;  // a name looked up on the search path, or a path
  std::vector<std::string> args;  // without the program name
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;  // laid over the inherited environment
  bool pty = false;

  CliCommand() = default;
  CliCommand(std::string program, std::filesystem::path cwd) : program(std::move(program)), cwd(std::move(cwd)) {}

  CliCommand arg(std::string a) && {
    args.push_back(std::move(a));
    return std::move(*this);
  }
  CliCommand flag_value(std::string flag, std::string value) && {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
    return std::move(*this);
  }
};

}  // namespace kelvo::coding_cli
