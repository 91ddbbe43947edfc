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
#include "core/file.hpp"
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

// `text` as tmux reads it back unchanged where it expands formats (the folder of -c): there a
// #(...) would run a command and #{...} put in a value, so every # is doubled, the escape
// tmux reads as one #. A run of # right before [ is the one exception: tmux keeps such a run
// as it is (it leaves styles to be drawn later), so doubling it would change the text.
std::string tmux_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '#') {
      out += text[i++];
      continue;
    }
    const std::size_t run = text.find_first_not_of('#', i);
    const std::size_t end = run == std::string_view::npos ? text.size() : run;
    const bool before_style = end < text.size() && text[end] == '[';
    out.append((end - i) * (before_style ? 1 : 2), '#');
    i = end;
  }
  return out;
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

// The detached tmux session a start makes, killed again unless the start got as far as
// registering the session: nothing else would ever end it. It is armed before
// `tmux new-session` is started, since a start dropped while that still runs (its caller gave
// up on it) leaves a session made all the same. A dropped start cannot wait here, so a task of
// its own waits for new-session to end (a kill sent before would find nothing and the session
// would come after it) and then kills the session.
class TmuxCleanup {
 public:
  TmuxCleanup(boost::asio::any_io_executor ex, std::shared_ptr<const Isolator> isolator, std::string name,
              std::filesystem::path workdir)
      : ex_(std::move(ex)), isolator_(std::move(isolator)), name_(std::move(name)), workdir_(std::move(workdir)) {}
  TmuxCleanup(const TmuxCleanup&) = delete;
  TmuxCleanup& operator=(const TmuxCleanup&) = delete;
  ~TmuxCleanup() {
    if (armed_) abandon(ex_, isolator_, name_, workdir_, std::move(new_session_));
  }

  void arm() { armed_ = true; }
  void disarm() {
    armed_ = false;
    new_session_.reset();
  }
  // Keeps the `tmux new-session` process, so that an abandoned start waits for its end.
  CliProcess& hold(ProcessPtr new_session) {
    new_session_ = std::move(new_session);
    return *new_session_;
  }
  // Kills the session now, for a start that fails. Dropped on the way, the guard stays armed
  // and the kill is made again by a task of its own.
  Task<void> kill_now() {
    auto killing = kill_tmux_session(isolator_, name_, workdir_);
    (void)co_await std::move(killing);
    disarm();
  }

 private:
  // Out of line: the coroutine frame it makes must not be inlined into the frame of the
  // start that owns this guard.
  [[gnu::noinline]] static void abandon(const boost::asio::any_io_executor& ex, std::shared_ptr<const Isolator> isolator,
                                        std::string name, std::filesystem::path workdir, ProcessPtr new_session) {
    runtime::spawn(ex, drop_session(std::move(isolator), std::move(name), std::move(workdir), std::move(new_session)))
        .detach();
  }
  static Task<void> drop_session(std::shared_ptr<const Isolator> isolator, std::string name,
                                 std::filesystem::path workdir, ProcessPtr new_session) {
    if (new_session) {
      auto waiting = new_session->wait();
      (void)co_await std::move(waiting);
    }
    auto killing = kill_tmux_session(std::move(isolator), std::move(name), std::move(workdir));
    (void)co_await std::move(killing);
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const Isolator> isolator_;
  std::string name_;
  std::filesystem::path workdir_;
  ProcessPtr new_session_;
  bool armed_ = false;
};

std::shared_ptr<InteractiveSession> make_session(CliRequest request, std::string id, std::string name, VendorKind vendor,
                                                PtyPump pump) {
  return std::make_shared<InteractiveSession>(InteractiveSession{std::move(request), std::move(id), std::move(name),
                                                                std::move(vendor), std::move(pump.output),
                                                                std::move(pump.commands), utc_now()});
}

// Starts the detached session and waits for `tmux new-session` to end. From the spawn on,
// `cleanup` is armed and holds the process.
Task<CliResult<void>> start_detached(std::shared_ptr<const Isolator> isolator, CliCommand detached,
                                     TmuxCleanup& cleanup) {
  SpawnOptions options;
  options.capture_stderr = true;
  cleanup.arm();
  auto spawning = isolator->spawn(std::move(detached), options);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return CodingCliError::isolator(spawned.error());
  CliProcess& process = cleanup.hold(std::move(*spawned));
  auto waiting = process.wait();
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
  if (!file::is_directory(request.workdir)) co_return CodingCliError::workdir_missing(path_text(request.workdir));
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
                            .flag_value("-c", tmux_literal(path_text(request.workdir)))
                            .arg(vendor_command.program);
  for (auto& a : vendor_command.args) detached = std::move(detached).arg(a);
  detached.env = vendor_command.env;
  auto ex = co_await boost::asio::this_coro::executor;
  TmuxCleanup cleanup(ex, self->isolator_, name, request.workdir);
  {
    auto starting = start_detached(self->isolator_, std::move(detached), cleanup);
    auto started = co_await std::move(starting);
    if (!started) {
      // new-session ended without making a session, or could not be started at all.
      cleanup.disarm();
      co_return started.error();
    }
  }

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
