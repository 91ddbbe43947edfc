// Sessions: opened under the quota, fed prompts whose replies detached pumps publish, and
// stopped by id.
#include <boost/asio/this_coro.hpp>

#include "agent_sdk_harness/harness.hpp"
#include "agent_sdk_harness/workspace_guard.hpp"

namespace kelvo::agent_sdk {

namespace {

// A place under the session quota, given back when dropped unless a registered session
// keeps it.
class QuotaSlot {
 public:
  explicit QuotaSlot(std::atomic<std::size_t>& counter) : counter_(&counter) {}
  QuotaSlot(const QuotaSlot&) = delete;
  QuotaSlot& operator=(const QuotaSlot&) = delete;
  ~QuotaSlot() {
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }
  void keep() noexcept { counter_ = nullptr; }

 private:
  std::atomic<std::size_t>* counter_;
};

// Reads the backend session's reply and publishes it; any failure just ends the pump.
Task<void> run_session_pump(std::string label, agent::UsageMeter usage, std::shared_ptr<AgentSdkBackendSession> backend,
                            EventSender events, EventBus bus) {
  auto stream = co_await backend->stream();
  if (!stream) co_return;
  for (;;) {
    std::optional<StreamItem> item = co_await (*stream)->next();
    if (!item || !*item) co_return;
    (void)publish_message_events(std::move(**item), label, events, bus, usage);
  }
}

}  // namespace

AgentSdkSession::AgentSdkSession(std::unique_ptr<AgentSdkBackendSession> backend, EventSender events, EventBus bus,
                                 agent::UsageMeter usage, std::string label)
    : session_id_(backend->session_id()),
      label_(std::move(label)),
      usage_(std::move(usage)),
      backend_(std::move(backend)),
      events_(std::move(events)),
      bus_(std::move(bus)) {}

Task<HarnessResult<void>> AgentSdkSession::query(std::string prompt) {
  auto sent = co_await backend_->send(std::move(prompt));
  if (!sent) co_return AgentSdkHarnessError::sdk(std::move(sent.error()));
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Detached: nobody waits for it, and nothing stops it but the end of its stream.
  auto pump = runtime::spawn(executor, run_session_pump(label_, usage_, backend_, events_, bus_));
  co_return HarnessResult<void>();
}

Task<HarnessResult<SessionPtr>> AgentSdkHarness::session(SessionSpec spec) {
  AgentSdkOptions& options = spec.options;
  if (auto ok = co_await detail::check_workdir(options); !ok) co_return ok.error();
  apply_defaults(options);

  const std::size_t before = live_sessions_.fetch_add(1, std::memory_order_acq_rel);
  QuotaSlot slot(live_sessions_);
  if (before >= spec_.max_concurrent_sessions) co_return AgentSdkHarnessError::quota(spec_.max_concurrent_sessions);

  WorkspaceGuard workspace;
  if (auto ok = co_await detail::open_workspace(*this, options, workspace); !ok) co_return ok.error();

  std::optional<std::string> initial = spec.initial_prompt;
  auto opened = co_await backend_->open_session(std::move(spec));
  if (!opened) {
    co_await workspace.release();
    co_return AgentSdkHarnessError::sdk(std::move(opened.error()));
  }
  auto session = std::make_shared<AgentSdkSession>(std::move(*opened), events_, bus_, usage_, label_);
  if (auto held = workspace.take()) bind_session_workspace(session->session_id(), std::move(*held));
  register_session(session);
  slot.keep();

  if (initial) {
    // A refused first prompt leaves the session open and counted: the caller stops it by id.
    auto sent = co_await session->query(std::move(*initial));
    if (!sent) co_return sent.error();
  }
  co_return session;
}

Task<HarnessResult<void>> AgentSdkHarness::stop_session(std::string id) {
  SessionPtr session = find_session(id);
  if (!session) co_return AgentSdkHarnessError::session_not_found(std::move(id));
  (void)co_await session->backend()->close();
  // Two stops of one id at once can both get here; only sessions this call removed are
  // uncounted, so the count drops once per session.
  const std::size_t removed = remove_session(id);
  // Uncounted last, after the release, also when this call is cancelled meanwhile.
  struct Uncount {
    std::atomic<std::size_t>& counter;
    std::size_t n;
    ~Uncount() { counter.fetch_sub(n, std::memory_order_acq_rel); }
  } uncount{live_sessions_, removed};
  if (auto lease = take_session_workspace(id)) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    WorkspaceGuard workspace(this->sandbox(), std::move(*lease), executor);
    co_await workspace.release();
  }
  co_return HarnessResult<void>();
}

}  // namespace kelvo::agent_sdk
