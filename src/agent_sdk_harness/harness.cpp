// Construction, the session list and workspace map, defaults, and sandbox workspaces.
#include "agent_sdk_harness/harness.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_sdk_core/mock.hpp"
#include "agent_sdk_harness/workspace_guard.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::agent_sdk {

// label_ is read from spec_, not from the parameter, which has been moved from by then; this
// relies on spec_ being declared before label_. projection_ starts as an empty projection rather
// than null, because create_workspace dereferences it unchecked.
AgentSdkHarness::AgentSdkHarness(std::shared_ptr<AgentSdkBackend> backend, AgentSdkHarnessSpec spec, EventSender events)
    : backend_(std::move(backend)),
      spec_(std::move(spec)),
      label_(spec_.id),
      events_(std::move(events)),
      projection_(std::make_shared<const WorkspaceProjection>()) {}

boost::system::result<std::shared_ptr<AgentSdkHarness>> AgentSdkHarness::create(std::shared_ptr<AgentSdkBackend> backend,
                                                                                 AgentSdkHarnessSpec spec) {
  // The capacity is read here, before spec is moved into the harness below.
  auto channel = runtime::broadcast::channel<AgentSdkEvent>(spec.event_channel_capacity);
  if (!channel) return channel.error();
  // Only the sending side is kept: events published while no stream exists are lost.
  EventSender sender = std::move(channel->first);
  { auto dropped = std::move(channel->second); }
  return std::make_shared<AgentSdkHarness>(std::move(backend), std::move(spec), std::move(sender));
}

std::shared_ptr<AgentSdkHarness> AgentSdkHarness::mock() {
  return create(std::make_shared<MockAgentSdkBackend>(), AgentSdkHarnessSpec{}).value();
}

void AgentSdkHarness::set_sandbox(std::shared_ptr<sandbox::SandboxHarness> sandbox) {
  // Declared outside the locked block so that, if this was the last reference, the old sandbox
  // harness is destroyed after the mutex is released.
  std::shared_ptr<sandbox::SandboxHarness> previous;
  {
    std::lock_guard lock(sandbox_mutex_);
    previous = std::exchange(sandbox_, std::move(sandbox));
  }
}

std::shared_ptr<sandbox::SandboxHarness> AgentSdkHarness::sandbox() const {
  std::lock_guard lock(sandbox_mutex_);
  return sandbox_;
}

void AgentSdkHarness::set_projection(WorkspaceProjection projection) {
  auto next = std::make_shared<const WorkspaceProjection>(std::move(projection));
  std::lock_guard lock(projection_mutex_);
  // After the swap next holds the old projection. It was declared before the lock, so it is let go
  // of after unlocking, and a create_workspace call that already copied the pointer keeps the old
  // one.
  projection_.swap(next);
}

std::vector<SessionPtr> AgentSdkHarness::sessions() const {
  std::shared_lock lock(sessions_mutex_);
  // Returns a copy of the list, so a session in it may already have been removed from the harness
  // when the caller uses it.
  return sessions_;
}

SessionPtr AgentSdkHarness::find_session(const std::string& id) const {
  std::shared_lock lock(sessions_mutex_);
  // Ids are not checked for duplicates on registration; the earliest registered match wins.
  for (const auto& s : sessions_)
    if (s->session_id() == id) return s;
  return nullptr;
}

void AgentSdkHarness::register_session(SessionPtr session) {
  std::unique_lock lock(sessions_mutex_);
  sessions_.push_back(std::move(session));
}

std::size_t AgentSdkHarness::remove_session(const std::string& id) {
  std::vector<SessionPtr> removed;  // let go of outside the lock
  std::unique_lock lock(sessions_mutex_);
  // Survivors keep their order and the matches gather intact at the tail, ready to be moved out.
  // Removing "a" from a, b, a leaves b in the list and returns 2.
  auto keep_end = std::stable_partition(sessions_.begin(), sessions_.end(),
                                        [&](const SessionPtr& s) { return s->session_id() != id; });
  removed.assign(std::make_move_iterator(keep_end), std::make_move_iterator(sessions_.end()));
  sessions_.erase(keep_end, sessions_.end());
  lock.unlock();
  return removed.size();
}

void AgentSdkHarness::bind_session_workspace(const std::string& id, WorkspaceLease lease) {
  std::unique_lock lock(workspaces_mutex_);
  // A lease already bound to the id is replaced. Only the map entry changes; no sandbox is
  // destroyed here.
  workspaces_.insert_or_assign(id, std::move(lease));
}

// Lookup and erase happen under one lock, so of two concurrent callers only one gets the lease and
// the other gets nullopt. That keeps a workspace from being released twice.
std::optional<WorkspaceLease> AgentSdkHarness::take_session_workspace(const std::string& id) {
  std::unique_lock lock(workspaces_mutex_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return std::nullopt;
  WorkspaceLease lease = std::move(it->second);
  workspaces_.erase(it);
  return lease;
}

void AgentSdkHarness::apply_defaults(AgentSdkOptions& o) const {
  if (!o.model) o.model = spec_.default_model;
  if (!o.fallback_model) o.fallback_model = spec_.fallback_model;
  if (!o.max_turns) o.max_turns = spec_.default_max_turns;
  if (!o.effort) o.effort = spec_.default_effort;
  // An empty list cannot be told from an unset one, so a caller who passes no sources gets the
  // spec's list.
  if (o.setting_sources.empty()) o.setting_sources = spec_.default_setting_sources;
}

// Both parameters are taken by value, so the coroutine owns what it needs and does not depend on
// the harness staying alive.
Task<void> AgentSdkHarness::release_workspace(std::shared_ptr<sandbox::SandboxHarness> sandbox, WorkspaceLease lease) {
  if (!sandbox) co_return;
  // The snapshot has to come before destroy, while the sandbox still exists. If it fails, nothing
  // enters the warm pool, but the sandbox is destroyed all the same.
  if (lease.on_close == WorkspaceOnClose::Snapshot) {
    auto snap = co_await sandbox->snapshot(lease.sandbox_id);
    if (snap) (void)sandbox->warm_pool().put(lease.profile, std::move(*snap));
  }
  (void)co_await sandbox->destroy(lease.sandbox_id);
}

// Yields a lease when a sandbox was made, nullopt when sandbox workspaces are disabled, or an
// error. In the disabled case the projected files go straight into the caller's cwd, if there is
// one.
Task<HarnessResult<std::optional<WorkspaceLease>>> AgentSdkHarness::create_workspace(AgentSdkOptions& options) {
  using Out = HarnessResult<std::optional<WorkspaceLease>>;
  // Copying the pointer under the lock fixes one projection for the whole call without holding the
  // mutex across a wait.
  std::shared_ptr<const WorkspaceProjection> projection;
  {
    std::lock_guard lock(projection_mutex_);
    projection = projection_;
  }
  const SandboxWorkspaceConfig& ws = spec_.workspace;
  if (!ws.enabled) {
    if (!options.cwd) co_return Out(std::nullopt);
    auto files = project_workspace_files(*projection);
    if (!files) co_return AgentSdkHarnessError::io(files.error().reason);
    if (files->empty()) co_return Out(std::nullopt);
    std::filesystem::path dir = *options.cwd;
    std::vector<ProjectedFile> list = std::move(*files);
    // The job owns its copies of the directory and the file list, so it holds no references into
    // this coroutine's frame.
    auto write = [dir, list = std::move(list)] { return write_files_under(dir, list); };
    std::optional<file::BelowError> failed = co_await runtime::run_blocking(std::move(write));
    // A refused symlink is reported with its path, which the plain error-code form below would
    // lose.
    if (failed && failed->code == file::errc::symlink_refused)
      co_return AgentSdkHarnessError::io(fmt::format("{}: {}", failed->path.string(), failed->code.message()));
    if (failed) co_return AgentSdkHarnessError::io(failed->code);
    co_return Out(std::nullopt);
  }
  // This local reference keeps the same sandbox harness in use through the waits below, even if
  // set_sandbox replaces it meanwhile.
  std::shared_ptr<sandbox::SandboxHarness> sandbox = this->sandbox();
  if (!sandbox) co_return AgentSdkHarnessError::no_sandbox_harness();
  // Refused names are found before anything is made.
  auto files = project_workspace_files(*projection);
  if (!files) co_return AgentSdkHarnessError::workspace(files.error().reason);

  sandbox::SandboxSpec request;
  request.backend = ws.backend.value_or(sandbox::BackendAuto{});
  request.profile = ws.profile;
  // Draws on the pool that release_workspace fills, under the same profile key.
  if (ws.reuse_warm) request.from_snapshot = sandbox->warm_pool().take(ws.profile);
  auto info = co_await sandbox->create(std::move(request));
  if (!info) co_return AgentSdkHarnessError::workspace(info.error().to_string());

  // Until the lease is handed out, a half-made workspace is torn down (without a snapshot)
  // when this step fails or its caller goes away.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Discard applies whatever ws.on_close says, because a snapshot of partly written files must not
  // reach the warm pool and a later run.
  WorkspaceLease discard{info->id, WorkspaceOnClose::Discard, ws.profile};
  WorkspaceGuard half_made(sandbox, std::move(discard), executor);
  std::shared_ptr<sandbox::SandboxHandle> handle = sandbox->get(info->id);
  if (!handle) {
    // The sandbox is already gone, so there is nothing left to tear down.
    half_made.disarm();
    co_return AgentSdkHarnessError::workspace("workspace sandbox vanished after create");
  }
  for (ProjectedFile& f : *files) {
    std::vector<std::uint8_t> bytes(f.contents.begin(), f.contents.end());
    auto written = co_await handle->write_file(std::move(f.path), std::move(bytes));
    if (!written) {
      // Awaited here so that the teardown is done before the caller sees the error.
      co_await half_made.release();
      co_return AgentSdkHarnessError::workspace(written.error().to_string());
    }
  }
  // From here the returned lease stands for the sandbox; a guard still armed would tear down what
  // the caller is about to receive. Nothing below suspends, so cancellation cannot fall between
  // the disarm and the hand-over.
  half_made.disarm();
  offer_workspace_sandbox(options, info->id);
  co_return Out(WorkspaceLease{info->id, ws.on_close, ws.profile});
}

}  // namespace kelvo::agent_sdk
