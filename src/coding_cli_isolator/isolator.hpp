#pragma once
// Starting the programs of the coding-CLI harness: an isolator turns a command into a child
// process and hands back a handle through which the caller reads its output, writes its
// input, resizes its terminal, kills it and waits for it.
//
// Two kinds of child: one under a pseudo-terminal (`pty` set), whose output is whatever each
// terminal read returned, and one with pipes, whose output and error streams arrive one line
// per chunk (newline kept; the last line may lack it). Chunks are raw bytes: a line need not
// be valid UTF-8, its reader decides what to make of it.
//
// Dropping a process handle never kills the child; a child nobody waits for is reaped in the
// background.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "coding_cli_core/cli_command.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace kelvo::coding_cli {

// One chunk of a child's output or input: raw bytes.
using Chunk = std::string;
using ChunkReceiver = runtime::mpsc::Receiver<Chunk>;
using ChunkSender = runtime::mpsc::Sender<Chunk>;

struct SpawnOptions {
  std::optional<std::chrono::milliseconds> timeout;  // not applied by any isolator
  bool capture_stdout = false;  // piped children only: else the output goes to the null device
  bool capture_stderr = false;
};

struct ProcessExit {
  // The exit status, or -1 for a child ended by a signal.
  std::optional<std::int32_t> code;
  bool success = false;  // code is 0
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

class IsolatorError {
 public:
  IsolatorError() = default;
  enum class Kind { Spawn, Io, Pty, AlreadyExited, Docker, Unsupported };

  // "spawn failed: {program}: {system error}".
  static IsolatorError spawn(std::string_view program, std::string_view error);
  static IsolatorError io(std::string_view error);
  // "pty error: {step}: {error}", step one of openpty, spawn_command, clone reader, take
  // writer, resize, kill, wait, join.
  static IsolatorError pty(std::string_view step, std::string_view error);
  static IsolatorError already_exited();
  static IsolatorError docker(std::string_view text);
  static IsolatorError unsupported(std::string_view what);

  Kind kind() const noexcept { return kind_; }
  const std::string& to_string() const noexcept { return text_; }

 private:
  IsolatorError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_ = Kind::Io;
  std::string text_;
};

[[noreturn]] void throw_exception_from_error(const IsolatorError& e, const boost::source_location& loc);

template <class T>
using IsolatorResult = boost::system::result<T, IsolatorError>;

class CliProcess {
 public:
  virtual ~CliProcess() = default;

  // Each take hands its channel end over once and gives none afterwards.
  virtual std::optional<ChunkReceiver> take_output() = 0;
  virtual std::optional<ChunkReceiver> take_stderr() = 0;
  // Dropping every input sender closes the child's input.
  virtual std::optional<ChunkSender> take_input() = 0;
  virtual bool is_pty() const = 0;
  virtual Task<IsolatorResult<void>> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Sends the kill signal and does not wait for the child to end.
  virtual Task<IsolatorResult<void>> kill() = 0;
  // The child's exit; the first successful wait is kept and returned by every later one.
  virtual Task<IsolatorResult<ProcessExit>> wait() = 0;
  // The child's process id.
  virtual int pid() const = 0;
};

using ProcessPtr = std::unique_ptr<CliProcess>;

class Isolator {
 public:
  virtual ~Isolator() = default;
  virtual std::string_view name() const = 0;
  virtual Task<IsolatorResult<ProcessPtr>> spawn(CliCommand command, SpawnOptions options) const = 0;
};

}  // namespace kelvo::coding_cli
