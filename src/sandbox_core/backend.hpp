#pragma once
// The two interfaces behind every sandbox: a backend provisions sandboxes, a handle is one
// live sandbox. The harness owns one backend and keeps the handles it created; callers reach
// handles only through the harness.
//
// Every operation may run from several tasks at once; an implementation guards its own
// state and never holds a lock across a suspension point.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "sandbox_core/error.hpp"
#include "sandbox_core/request.hpp"

namespace kelvo::sandbox {

// What exec_stream hands back: the standard-output and standard-error chunks (bounded
// queues of 16) and the final result.
struct ExecStream {
  runtime::mpsc::Receiver<std::string> stdout_chunks;
  runtime::mpsc::Receiver<std::string> stderr_chunks;
  runtime::oneshot::Receiver<ExecResult> result;
};

class SandboxHandle {
 public:
  virtual ~SandboxHandle() = default;

  // Fixed for the sandbox's life; read without locking.
  virtual const SandboxInfo& info() const = 0;
  virtual Task<Result<ExecResult>> exec(ExecRequest request) = 0;
  // Default: runs exec, then hands its output over as at most one chunk per stream, after
  // the execution has finished.
  virtual Task<Result<ExecStream>> exec_stream(ExecRequest request);
  virtual Task<Result<void>> write_file(std::string path, std::vector<std::uint8_t> content) = 0;
  virtual Task<Result<std::vector<std::uint8_t>>> read_file(std::string path) = 0;
  virtual Task<Result<std::string>> snapshot() = 0;
  virtual Task<Result<std::unique_ptr<SandboxHandle>>> fork() = 0;
  // Releases the sandbox's resources; the caller drops the handle afterwards.
  virtual Task<Result<void>> destroy() = 0;
};

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;

  // Compared by the harness with the requested backend selection.
  virtual std::string_view name() const = 0;
  virtual Task<bool> is_available() = 0;
  virtual Task<Result<std::unique_ptr<SandboxHandle>>> create(SandboxSpec spec) = 0;
};

}  // namespace kelvo::sandbox
