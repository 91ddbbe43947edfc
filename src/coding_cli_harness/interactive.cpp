// Interactive sessions: the vendor CLI inside a detached tmux session, a tmux client attached
// to it under a pseudo-terminal, and the pumps between that terminal and the caller.
#include <filesystem>

// g++ 12 pairs the coroutine frame's allocation in this file with the wrong deallocation
// function when it inlines Asio's frame recycling (operator new(size) against operator
// delete(void*, size)); the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "coding_cli_core/workspace.hpp"
#include "coding_cli_harness/harness.hpp"
#include "core/format.hpp"
#include "core/uuid.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::coding_cli {

class CodingCliHarness::Slot {
 public:
  explicit Slot(std::shared_ptr<CodingCliHarness> harness) : harness_(std::move(harness)) {}
  Slot(Slot&& o) noexcept : harness_(std::move(o.harness_)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!harness_) return;
    std::unique_lock lock(harness_->sessions_m_);
    --harness_->reserved_;
  }

  // Turns the reservation into the registered session, under one hold of the lock.
  void fill(std::shared_ptr<InteractiveSession> session) {
    std::unique_lock lock(harness_->sessions_m_);
    --harness_->reserved_;
    harness_->sessions_.push_back(std::move(session));
    lock.unlock();
    harness_.reset();
  }

 private:
  std::shared_ptr<CodingCliHarness> harness_;
};

std::optional<CodingCliHarness::Slot> CodingCliHarness::reserve_slot() {
  std::unique_lock lock(sessions_m_);
  if (sessions_.size() + reserved_ >= config_.max_concurrent_sessions) return std::nullopt;
  ++reserved_;
  lock.unlock();
  return Slot(shared_from_this());
}

namespace {

// "Some(1)", or "None" without a code.
std::string debug_code(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Runs `tmux kill-session -t name` and waits for it; what it says is not looked at.
Task<IsolatorResult<void>> kill_tmux_session(std::shared_ptr<const Isolator> isolator, std::string name,
                                             std::filesystem::path workdir) {
  CliCommand kill = CliCommand("tmux", std::move(workdir)).arg("kill-session").flag_value("-t", std::move(name));
  auto spawning = isolator->spawn(std::move(kill), SpawnOptions{});
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return spawned.error();
  ProcessPtr process = std::move(*spawned);
  auto waiting = process->wait();
  (void)co_await std::move(waiting);
  co_return IsolatorResult<void>();
}

// The detached tmux session a start made, killed again unless the start got as far as
// registering the session: nothing else would ever end it. A start that is dropped (its
// caller gave up on it) cannot wait here, so a task of its own does the killing.
class TmuxCleanup {
 public:
  TmuxCleanup(boost::asio::any_io_executor ex, std::shared_ptr<const Isolator> isolator, std::string name,
              std::filesystem::path workdir)
      : ex_(std::move(ex)), isolator_(std::move(isolator)), name_(std::move(name)), workdir_(std::move(workdir)) {}
  TmuxCleanup(const TmuxCleanup&) = delete;
  TmuxCleanup& operator=(const TmuxCleanup&) = delete;
  ~TmuxCleanup() {
    if (armed_) abandon(ex_, isolator_, name_, workdir_);
  }

  void disarm() { armed_ = false; }
  // Kills the session now, for a start that fails.
  Task<void> kill_now() {
    armed_ = false;
    auto killing = kill_tmux_session(isolator_, name_, workdir_);
    (void)co_await std::move(killing);
  }

 private:
  // Out of line: the coroutine frame it makes must not be inlined into the frame of the
  // start that owns this guard.
  [[gnu::noinline]] static void abandon(const boost::asio::any_io_executor& ex, std::shared_ptr<const Isolator> isolator,
                                        std::string name, std::filesystem::path workdir) {
    runtime::spawn(ex, drop_session(std::move(isolator), std::move(name), std::move(workdir))).detach();
  }
  static Task<void> drop_session(std::shared_ptr<const Isolator> isolator, std::string name,
                                 std::filesystem::path workdir) {
    auto killing = kill_tmux_session(std::move(isolator), std::move(name), std::move(workdir));
    (void)co_await std::move(killing);
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Isolator> isolator_;
  std::string name_;
  std::filesystem::path workdir_;
  bool armed_ = true;
};

std::shared_ptr<InteractiveSession> make_session(CliRequest request, std::string id, std::string name, VendorKind vendor,
                                                PtyPump pump) {
  return std::make_shared<InteractiveSession>(InteractiveSession{std::move(request), std::move(id), std::move(name),
                                                                std::move(vendor), std::move(pump.output),
                                                                std::move(pump.commands), utc_now()});
}

// Starts the detached session and waits for `tmux new-session` to end.
Task<CliResult<void>> start_detached(std::shared_ptr<const Isolator> isolator, CliCommand detached) {
  SpawnOptions options;
  options.capture_stderr = true;
  auto spawning = isolator->spawn(std::move(detached), options);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return CodingCliError::isolator(spawned.error());
  ProcessPtr process = std::move(*spawned);
  auto waiting = process->wait();
  auto exited = co_await std::move(waiting);
  if (!exited) co_return CodingCliError::isolator(exited.error());
  if (!exited->success) {
    co_return CodingCliError::invalid_request(
        fmt::format("tmux new-session failed with exit code {}; check that tmux is installed in the isolator",
                    debug_code(exited->code)));
  }
  co_return CliResult<void>();
}

}  // namespace

Task<CliResult<std::shared_ptr<InteractiveSession>>> CodingCliHarness::start_interactive(CliRequest request) {
  return start(shared_from_this(), std::move(request));
}

Task<CliResult<std::shared_ptr<InteractiveSession>>> CodingCliHarness::start(std::shared_ptr<CodingCliHarness> self,
                                                                             CliRequest request) {
  std::error_code ec;
  if (!std::filesystem::is_directory(request.workdir, ec))
    co_return CodingCliError::workdir_missing(path_text(request.workdir));
  if (!request.model && self->config_.default_model) request.model = self->config_.default_model;
  std::optional<Slot> slot = self->reserve_slot();
  if (!slot) {
    co_return CodingCliError::invalid_request(
        fmt::format("max_concurrent_sessions reached ({})", self->config_.max_concurrent_sessions));
  }
  AdapterPtr adapter = self->vendors_->get(request.vendor);
  if (!adapter) co_return CodingCliError::unknown_vendor(request.vendor);
  if (auto* docker = std::get_if<DockerIsolation>(&request.isolation)) {
    // Nothing here runs containers, and running on the host what was asked to run in one
    // would give the CLI the whole machine.
    co_return CodingCliError::isolator(IsolatorError::docker(fmt::format(
        "no isolator of this harness runs containers; the request for image {} was not run on the host",
        text::debug_quote(docker->image))));
  }
  std::string id = uuid::prefixed_id("cli-sess-");
  {
    auto projecting = adapter->project_workspace(request.project, request.workdir);
    auto projected = co_await std::move(projecting);
    if (!projected) co_return CodingCliError::vendor(projected.error());
  }
  CliCommand vendor_command = adapter->interactive_command(request, request.workdir);
  std::string name = "kelvo-cli-" + id;

  CliCommand detached = CliCommand("tmux", request.workdir)
                            .arg("new-session")
                            .arg("-d")
                            .flag_value("-s", name)
                            .flag_value("-c", path_text(request.workdir))
                            .arg(vendor_command.program);
  for (auto& a : vendor_command.args) detached = std::move(detached).arg(a);
  detached.env = vendor_command.env;
  {
    auto starting = start_detached(self->isolator_, std::move(detached));
    auto started = co_await std::move(starting);
    if (!started) co_return started.error();
  }
  auto ex = co_await boost::asio::this_coro::executor;
  TmuxCleanup cleanup(ex, self->isolator_, name, request.workdir);

  CliCommand attach = CliCommand("tmux", request.workdir).arg("attach-session").flag_value("-t", name);
  attach.pty = true;
  ProcessPtr client;
  {
    auto spawning = self->isolator_->spawn(std::move(attach), SpawnOptions{});
    auto spawned = co_await std::move(spawning);
    if (!spawned) {
      auto killing = cleanup.kill_now();
      co_await std::move(killing);
      co_return CodingCliError::isolator(spawned.error());
    }
    client = std::move(*spawned);
  }
  PtyPump pump = spawn_pty_pump(ex, std::move(client));

  auto session = make_session(std::move(request), std::move(id), std::move(name), adapter->kind(), std::move(pump));
  slot->fill(session);
  cleanup.disarm();
  co_return session;
}

Task<CliResult<void>> CodingCliHarness::stop_session(std::string id) { return stop(shared_from_this(), std::move(id)); }

Task<CliResult<void>> CodingCliHarness::stop(std::shared_ptr<CodingCliHarness> self, std::string id) {
  std::shared_ptr<InteractiveSession> session = self->find_interactive(id);
  if (!session) co_return CodingCliError::session_not_found(id);
  {
    auto sending = session->pty_commands.send(PtyCommand(PtyStop{}));
    (void)co_await std::move(sending);
  }
  auto killing = kill_tmux_session(self->isolator_, session->tmux_session, session->request.workdir);
  auto killed = co_await std::move(killing);
  if (!killed) co_return CodingCliError::isolator(killed.error());
  self->remove_interactive(id);
  co_return CliResult<void>();
}

}  // namespace kelvo::coding_cli
