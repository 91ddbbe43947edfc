/*
 * Stands in for a real sandbox backend without running code: creation mints an id and resolves
 * limits, and execution returns a canned success. Files live in a per-sandbox map behind a mutex,
 * which is held for the map access alone, while the info is const and needs no lock.
 */
#include "sandbox_core/mock.hpp"

#include <fmt/format.h>

namespace kelvo::sandbox {

Task<bool> MockBackend::is_available() { co_return true; }

Task<Result<std::unique_ptr<SandboxHandle>>> MockBackend::create(SandboxSpec spec) {
  SandboxInfo info;
  info.id = new_sandbox_id();
  info.backend = "mock";
  info.from_snapshot = std::move(spec.from_snapshot);
  info.limits = resolve_limits(spec.profile, spec.limits);
  info.boot_ms = 0;
  info.created_at = Clock::now();
  info.profile = spec.profile;
  std::unique_ptr<SandboxHandle> handle = std::make_unique<MockSandbox>(std::move(info), MockSandbox::Files{});
  co_return handle;
}

Task<Result<ExecResult>> MockSandbox::exec(ExecRequest request) {
  // The profile check comes first, so a refused request gets no exec id and no result.
  if (!can_run(info_.profile, request.language)) {
    co_return SandboxError::budget(cannot_run_text(info_.profile, request.language));
  }
  ExecResult r;
  r.exec_id = new_exec_id();
  r.stdout_text = fmt::format("[mock:{}] ran {} bytes of code with {} dependency/-ies",
                              language_debug(request.language), request.code.size(), request.dependencies.size());
  r.exit_code = 0;
  r.success = true;
  r.timed_out = false;
  // One clock reading serves both ends, so the reported duration is exactly zero.
  r.started_at = r.finished_at = Clock::now();
  co_return r;
}

Task<Result<void>> MockSandbox::write_file(std::string path, std::vector<std::uint8_t> content) {
  {
    std::lock_guard lock(mutex_);
    files_.insert_or_assign(std::move(path), std::move(content));
  }
  co_return Result<void>();
}

Task<Result<std::vector<std::uint8_t>>> MockSandbox::read_file(std::string path) {
  // The content is copied out under the lock, so a concurrent write_file cannot change what the
  // caller receives. The optional tells an empty file, which is a success, from a missing one.
  std::optional<std::vector<std::uint8_t>> found;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it != files_.end()) found = it->second;
  }
  if (!found) co_return SandboxError::guest_agent(fmt::format("no such file: {}", path));
  co_return std::move(*found);
}

Task<Result<std::string>> MockSandbox::snapshot() { co_return new_snapshot_id(); }

Task<Result<std::unique_ptr<SandboxHandle>>> MockSandbox::fork() {
  // The child also inherits the parent's limits, profile, boot time and creation time; just the
  // two ids are replaced.
  SandboxInfo child = info_;
  child.id = new_sandbox_id();
  child.from_snapshot = new_snapshot_id();
  Files copy;
  {
    std::lock_guard lock(mutex_);
    copy = files_;
  }
  std::unique_ptr<SandboxHandle> handle = std::make_unique<MockSandbox>(std::move(child), std::move(copy));
  co_return handle;
}

Task<Result<void>> MockSandbox::destroy() { co_return Result<void>(); }

}  // namespace kelvo::sandbox
