#pragma once
// The isolator that runs every command directly on the host: under a pseudo-terminal when
// the command asks for one, with pipes otherwise.
//
// Children start with posix_spawn (pipes) or forkpty (terminal), every descriptor of ours
// close-on-exec, the signal mask cleared and SIGPIPE at its default; the starts are
// serialised so that no child inherits another's terminal.
//
// A piped child's output and error streams are read by tasks of the calling executor, one
// line per chunk through channels of 256; its input is written by a third task from a
// channel of 64. A terminal child's output and input are carried by two blocking-pool
// workers through channels of 128; the terminal starts at 120 columns and 32 rows.
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "coding_cli_isolator/isolator.hpp"

namespace kelvo::coding_cli {

class LocalIsolator final : public Isolator {
 public:
  std::string_view name() const override { return "local"; }
  Task<IsolatorResult<ProcessPtr>> spawn(CliCommand command, SpawnOptions options) const override;
};

// The two paths of LocalIsolator::spawn; complete without waiting.
IsolatorResult<ProcessPtr> spawn_piped(const boost::asio::any_io_executor& ex, const CliCommand& command,
                                       const SpawnOptions& options);
IsolatorResult<ProcessPtr> spawn_pty(const CliCommand& command);

// Whether `program` is found on the search path: runs `which` with it, output thrown away,
// and answers true exactly when that exits with status 0. Every failure reads as false.
Task<bool> program_found(std::string program);

}  // namespace kelvo::coding_cli
