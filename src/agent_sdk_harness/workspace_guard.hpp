#pragma once
// A sandbox workspace while a run, a session opening or a workspace's own set-up holds it.
// It is released exactly once: by release(), which runs the release as a task of its own and
// waits for it (so a caller cancelled meanwhile still gets it completed), or, when the holder
// goes away without releasing it (its caller was cancelled), by a task spawned from the
// destructor, since a destructor cannot wait.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "agent_sdk_harness/harness.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::agent_sdk {


class WorkspaceGuard {
 public:
  WorkspaceGuard() = default;
  WorkspaceGuard(std::shared_ptr<sandbox::SandboxHarness> sandbox, WorkspaceLease lease,
                 boost::asio::any_io_executor executor)
      : sandbox_(std::move(sandbox)), lease_(std::move(lease)), executor_(std::move(executor)) {}
  WorkspaceGuard(const WorkspaceGuard&) = delete;
  WorkspaceGuard& operator=(const WorkspaceGuard&) = delete;
  ~WorkspaceGuard() {
    if (!lease_) return;
    auto detached = runtime::spawn(executor_, AgentSdkHarness::release_workspace(std::move(sandbox_), std::move(*lease_)));
  }

  // Starts holding `lease` (the guard must hold none yet).
  void hold(std::shared_ptr<sandbox::SandboxHarness> sandbox, WorkspaceLease lease,
            boost::asio::any_io_executor executor) {
    sandbox_ = std::move(sandbox);
    lease_ = std::move(lease);
    executor_ = std::move(executor);
  }
  bool holds() const noexcept { return lease_.has_value(); }
  // Hands the lease out; nothing is released.
  std::optional<WorkspaceLease> take() { return std::exchange(lease_, std::nullopt); }
  void disarm() { lease_.reset(); }

  Task<void> release() {
    if (!lease_) co_return;
    auto task = runtime::spawn(executor_, AgentSdkHarness::release_workspace(sandbox_, std::move(*lease_)));
    lease_.reset();
    (void)co_await task.join();
  }

 private:
  std::shared_ptr<sandbox::SandboxHarness> sandbox_;
  std::optional<WorkspaceLease> lease_;
  boost::asio::any_io_executor executor_;
};

namespace detail {
// WorkdirMissing unless the options' cwd, when set, names an existing directory (symbolic
// links followed); the check runs on the blocking pool.
Task<HarnessResult<void>> check_workdir(const AgentSdkOptions& options);
// Makes the workspace of a run or session opening and leaves its lease (if any) in `guard`.
Task<HarnessResult<void>> open_workspace(AgentSdkHarness& harness, AgentSdkOptions& options, WorkspaceGuard& guard);
}  // namespace detail

}  // namespace kelvo::agent_sdk
