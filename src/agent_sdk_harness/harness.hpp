#pragma once
// AgentSdkHarness: one agent-SDK backend plus what the backend lacks: defaults for every run
// and session, a quota of live sessions, one broadcast channel on which every run and session
// publishes its events, a usage meter (whose running cost is the money budget of every run)
// and a trace bus shared by all of them, an optional sandbox workspace per run or session,
// and configuration files projected where the agent works.
//
//   auto h = AgentSdkHarness::mock();
//   auto events = h->events();
//   auto summary = co_await h->run(QueryRequest{.prompt = "hi"});
//   auto session = co_await h->session(SessionSpec{});
//   co_await (*session)->query("next");     // the reply streams onto `events`
//   co_await h->stop_session((*session)->session_id());
//
// Locking: the session list and the workspace map each have a reader-writer lock held for
// one list or map operation only, never across a wait or a backend call, never both at once.
// The live-session count changes by atomic steps only. Publishing never waits.
//
// Lifetime: operations use the harness by reference; the caller keeps it alive until they
// complete (the Python objects hold it by shared handle). Session pumps hold only what they
// publish with, never the harness.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/system/result.hpp>

#include "agent/usage_meter.hpp"
#include "agent_sdk_core/backend.hpp"
#include "agent_sdk_core/event.hpp"
#include "agent_sdk_harness/error.hpp"
#include "agent_sdk_harness/projection.hpp"
#include "agent_sdk_harness/spec.hpp"
#include "core/event_bus.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "sandbox_harness/harness.hpp"

namespace kelvo::agent_sdk {

// The sandbox workspace of one run or session.
struct WorkspaceLease {
  std::string sandbox_id;
  WorkspaceOnClose on_close = WorkspaceOnClose::Discard;
  sandbox::SandboxProfile profile = sandbox::SandboxProfile::PythonAndNpm;
};

// One open session: the backend session and clones of what the harness publishes with.
class AgentSdkSession {
 public:
  AgentSdkSession(std::unique_ptr<AgentSdkBackendSession> backend, EventSender events, EventBus bus,
                  agent::UsageMeter usage, std::string label);

  const std::string& session_id() const noexcept { return session_id_; }
  const std::shared_ptr<AgentSdkBackendSession>& backend() const noexcept { return backend_; }
  const EventSender& events() const noexcept { return events_; }

  // Sends the prompt; once the backend took it, a detached pump publishes the reply. Does
  // not wait for the reply. Every successful query starts a pump of its own.
  Task<HarnessResult<void>> query(std::string prompt);

 private:
  std::string session_id_;
  std::string label_;
  agent::UsageMeter usage_;
  std::shared_ptr<AgentSdkBackendSession> backend_;
  EventSender events_;
  EventBus bus_;
};
using SessionPtr = std::shared_ptr<AgentSdkSession>;

class AgentSdkHarness {
 public:
  // Fails only when the event capacity cannot make a broadcast channel.
  static boost::system::result<std::shared_ptr<AgentSdkHarness>> create(std::shared_ptr<AgentSdkBackend> backend,
                                                                        AgentSdkHarnessSpec spec);
  // The mock backend and a default AgentSdkHarnessSpec; no sandbox harness.
  static std::shared_ptr<AgentSdkHarness> mock();

  AgentSdkHarness(std::shared_ptr<AgentSdkBackend> backend, AgentSdkHarnessSpec spec, EventSender events);

  std::string_view backend_name() const { return backend_->name(); }
  const AgentSdkHarnessSpec& spec() const noexcept { return spec_; }
  const agent::UsageMeter& usage() const noexcept { return usage_; }
  const EventBus& bus() const noexcept { return bus_; }

  // Replaces (and lets go of) an earlier one.
  void set_sandbox(std::shared_ptr<sandbox::SandboxHarness> sandbox);
  std::shared_ptr<sandbox::SandboxHarness> sandbox() const;
  // What workspaces project; nothing in this system fills it but an embedding application.
  void set_projection(WorkspaceProjection projection);

  runtime::broadcast::Receiver<AgentSdkEvent> events() const { return events_.subscribe(); }
  std::size_t live_count() const noexcept { return live_sessions_.load(std::memory_order_acquire); }
  std::vector<SessionPtr> sessions() const;
  SessionPtr find_session(const std::string& id) const;
  void register_session(SessionPtr session);
  // Removes every session with the id; answers how many it removed.
  std::size_t remove_session(const std::string& id);
  void bind_session_workspace(const std::string& id, WorkspaceLease lease);
  std::optional<WorkspaceLease> take_session_workspace(const std::string& id);
  // Fills the options' unset model, fallback model, turn limit and effort, and an empty list
  // of setting sources, from the harness spec record.
  void apply_defaults(AgentSdkOptions& options) const;

  // One query to its result message. Publishes run_started, the messages' events and, when
  // the harness-wide cost passes the ceiling, a final run_finished (budget_exhausted). The
  // workspace is released on every path, a cancelled caller's by a task of its own.
  Task<HarnessResult<ResultSummary>> run(QueryRequest request);
  // Opens, counts and registers a session, sending its initial prompt when it has one. A
  // session whose initial prompt failed stays open, counted and bound to its workspace.
  Task<HarnessResult<SessionPtr>> session(SessionSpec spec);
  // Closes (ignoring the backend's failure), removes, releases the workspace and uncounts.
  // Of two stops of one id at once only the one that removed the session uncounts it.
  Task<HarnessResult<void>> stop_session(std::string id);

  // Workspace steps, for runs and sessions.
  Task<HarnessResult<std::optional<WorkspaceLease>>> create_workspace(AgentSdkOptions& options);
  // Never fails: every error on its way is dropped.
  static Task<void> release_workspace(std::shared_ptr<sandbox::SandboxHarness> sandbox, WorkspaceLease lease);

 private:
  std::shared_ptr<AgentSdkBackend> backend_;
  const AgentSdkHarnessSpec spec_;
  const std::string label_;
  agent::UsageMeter usage_;
  EventBus bus_;
  mutable EventSender events_;

  mutable std::shared_mutex sessions_mutex_;
  std::vector<SessionPtr> sessions_;
  mutable std::shared_mutex workspaces_mutex_;
  std::unordered_map<std::string, WorkspaceLease> workspaces_;
  std::atomic<std::size_t> live_sessions_{0};

  mutable std::mutex sandbox_mutex_;
  std::shared_ptr<sandbox::SandboxHarness> sandbox_;
  mutable std::mutex projection_mutex_;
  std::shared_ptr<const WorkspaceProjection> projection_;
};

}  // namespace kelvo::agent_sdk
