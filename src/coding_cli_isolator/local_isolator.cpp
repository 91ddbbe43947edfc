/*
 * Starts a command on the host with its standard streams on pipes and offers the running child as
 * a CliProcess. spawn_piped opens the pipes, launches the child, then hands the three ends kept
 * here to detached tasks, which move data between the pipes and bounded channels. PipedProcess
 * holds the far ends of those channels, each of which can be taken once, and shares the Child
 * between kill and wait. The child's ends must be closed here after the launch, or the readers
 * would not see the streams end. program_found uses the same path to run a small command and judge
 * its exit.
 */
#include "coding_cli_isolator/local_isolator.hpp"

#include <array>
#include <csignal>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "coding_cli_isolator/child.hpp"
#include "coding_cli_isolator/launch.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::coding_cli {
namespace {

namespace asio = boost::asio;
using detail::Child;

// Counted in lines, not bytes: one slot holds a whole line however long it is.
constexpr std::size_t kLineChannel = 256;
constexpr std::size_t kInputChannel = 64;
// Not a limit on line length: a longer line gathers in `pending` over several reads.
constexpr std::size_t kReadBuffer = 8192;

// Sends each line of the pipe (newline kept; a last line without one at the end) until the
// stream ends, fails or nobody receives any more. Lines go on as the bytes they are.
Task<void> pipe_line_reader(int fd, ChunkSender tx) {
  // The descriptor object owns fd from here, so every way out of the coroutine closes the pipe.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string pending;
  std::array<char, kReadBuffer> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    // With "ab\ncd\nef" pending, this sends "ab\n" and "cd\n" and leaves start at 6; the erase
    // below then keeps "ef" for the next read to complete.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto sending = tx.send(pending.substr(start, nl + 1 - start));
      auto sent = co_await std::move(sending);
      if (!sent) co_return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    auto sending = tx.send(std::move(pending));
    (void)co_await std::move(sending);
  }
}

// Writes every chunk whole; ends (closing the child's input) when every sender is gone or a
// write fails.
Task<void> pipe_input_writer(int fd, ChunkReceiver rx) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  for (;;) {
    auto receiving = rx.recv();
    auto chunk = co_await std::move(receiving);
    if (!chunk) break;
    boost::system::error_code ec;
    // async_write repeats partial writes itself, so a short count comes only with an error.
    std::size_t n = co_await asio::async_write(pipe, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n != chunk->size()) break;
  }
}

ProcessExit exit_of(int wait_status) {
  const int code = detail::exit_code_of(wait_status);
  return ProcessExit{code, code == 0};
}

class PipedProcess final : public CliProcess {
 public:
  PipedProcess(std::shared_ptr<Child> child, std::optional<ChunkReceiver> out, std::optional<ChunkReceiver> err,
               ChunkSender in)
      : child_(std::move(child)), pid_(child_->pid()), out_(std::move(out)), err_(std::move(err)), in_(std::move(in)) {}

  std::optional<ChunkReceiver> take_output() override { return take(out_); }
  std::optional<ChunkReceiver> take_stderr() override { return take(err_); }
  // Whoever takes the sender decides when the child's input ends: dropping it stops
  // pipe_input_writer, which closes the pipe. If nobody takes it, the input stays open as long as
  // this object lives.
  std::optional<ChunkSender> take_input() override {
    std::lock_guard lock(takes_);
    auto out = std::move(in_);
    in_.reset();
    return out;
  }
  bool is_pty() const override { return false; }
  int pid() const override { return pid_; }

  Task<IsolatorResult<void>> resize(std::uint16_t, std::uint16_t) override {
    co_return IsolatorError::unsupported("resize on piped stdin process");
  }

  // Once a wait has released the child this succeeds without sending a signal, since the system
  // may already have given the pid to another process.
  Task<IsolatorResult<void>> kill() override {
    std::shared_ptr<Child> child;
    {
      std::lock_guard lock(slot_);
      child = child_;
    }
    if (!child) co_return IsolatorResult<void>();
    if (auto ec = child->kill(SIGKILL)) co_return IsolatorError::io(ec.message());
    co_return IsolatorResult<void>();
  }

  // The pointer is copied under the lock and the lock dropped before the co_await, so kill can
  // still reach the child while a wait is pending.
  Task<IsolatorResult<ProcessExit>> wait() override {
    if (auto known = recorded()) co_return *known;
    std::shared_ptr<Child> child;
    {
      std::lock_guard lock(slot_);
      child = child_;
    }
    if (!child) {
      // Another wait may have recorded the status between the first look and the reading of the
      // slot. What remains is a released child with no status, as after a failed wait.
      if (auto known = recorded()) co_return *known;
      co_return IsolatorError::already_exited();
    }
    auto waiting = child->wait();
    auto status = co_await std::move(waiting);
    {
      std::lock_guard lock(slot_);
      child_.reset();
    }
    if (!status) co_return IsolatorError::io(status.error().message());
    std::lock_guard lock(exit_m_);
    // Of several waits that finish together the first to get here sets the result, and the others
    // return that same one.
    if (!exit_) exit_ = exit_of(*status);
    co_return *exit_;
  }

 private:
  // Moving from an optional leaves it engaged with a hollow value; the reset is what makes a
  // second take return nothing.
  std::optional<ChunkReceiver> take(std::optional<ChunkReceiver>& slot) {
    std::lock_guard lock(takes_);
    auto out = std::move(slot);
    slot.reset();
    return out;
  }
  std::optional<ProcessExit> recorded() {
    std::lock_guard lock(exit_m_);
    return exit_;
  }

  // Guards child_ alone; exit_m_ guards exit_, and takes_ the three channel ends. No method holds
  // two of these at once.
  std::mutex slot_;
  std::shared_ptr<Child> child_;  // released by the wait that saw the child end
  // Must stay declared after child_, because the constructor reads the pid through it. The copy
  // keeps pid() answering after child_ is released.
  const int pid_;
  std::mutex exit_m_;
  std::optional<ProcessExit> exit_;
  std::mutex takes_;
  std::optional<ChunkReceiver> out_;
  std::optional<ChunkReceiver> err_;
  std::optional<ChunkSender> in_;
};

// Closes what a failed start leaves open.
struct Fds {
  // The child uses 0, 3 and 5, this process 1, 2 and 4. A stream that is not captured keeps its
  // pair at -1, which the destructor skips.
  std::array<int, 6> fd{-1, -1, -1, -1, -1, -1};  // stdin r/w, stdout r/w, stderr r/w
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Passes ownership to the caller: with -1 in its place the destructor no longer closes the
  // descriptor, which would otherwise be closed twice.
  int release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

IsolatorResult<ProcessPtr> spawn_piped(const asio::any_io_executor& ex, const CliCommand& command,
                                       const SpawnOptions& options) {
  detail::ignore_sigpipe_once();
  std::error_code ec;
  auto launch = detail::prepare_launch(command, ec);
  if (!launch) return IsolatorError::spawn(command.program, ec.message());

  Fds fds;
  // A pipe that fails after others were opened needs no cleanup here, since fds closes the earlier
  // ones on return.
  if (!detail::make_pipe(&fds.fd[0], ec) || (options.capture_stdout && !detail::make_pipe(&fds.fd[2], ec)) ||
      (options.capture_stderr && !detail::make_pipe(&fds.fd[4], ec))) {
    return IsolatorError::spawn(command.program, ec.message());
  }

  // The child runs these actions in the order they are added. dup2 clears close-on-exec on the
  // copy, so 0, 1 and 2 survive the exec while the original pipe ends vanish with it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds.fd[0], 0);
  if (options.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, fds.fd[3], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, fds.fd[5], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Changes the folder in the child alone; the working folder of this process is shared by all its
  // threads and must not move.
  posix_spawn_file_actions_addchdir_np(&actions, launch->cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Both the signal mask and ignored signals pass through exec. Without these settings the child
  // would inherit the SIGPIPE that ignore_sigpipe_once set aside here, and would not be ended by
  // writing to a closed pipe.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = launch->argv_ptrs();
  auto envp = launch->envp_ptrs();
  pid_t pid = -1;
  int rc;
  {
    // spawn_pty takes the same lock: while it runs, its terminal descriptors are briefly
    // inheritable, and a child started then would keep them open.
    std::lock_guard lock(detail::spawn_lock());
    rc = ::posix_spawn(&pid, launch->path.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return IsolatorError::spawn(command.program, std::generic_category().message(rc));
  auto child = std::make_shared<Child>(pid);

  // The child's ends now live in the child only.
  for (int i : {0, 3, 5})
    if (fds.fd[i] >= 0) ::close(fds.release(i));

  std::optional<ChunkReceiver> out, err;
  if (options.capture_stdout) {
    auto [tx, rx] = runtime::mpsc::channel<Chunk>(kLineChannel);
    runtime::spawn(ex, pipe_line_reader(fds.release(2), std::move(tx))).detach();
    out.emplace(std::move(rx));
  }
  if (options.capture_stderr) {
    auto [tx, rx] = runtime::mpsc::channel<Chunk>(kLineChannel);
    runtime::spawn(ex, pipe_line_reader(fds.release(4), std::move(tx))).detach();
    err.emplace(std::move(rx));
  }
  // The input pipe exists whatever the options say; they choose only whether output and errors are
  // captured.
  auto [in_tx, in_rx] = runtime::mpsc::channel<Chunk>(kInputChannel);
  runtime::spawn(ex, pipe_input_writer(fds.release(1), std::move(in_rx))).detach();
  return ProcessPtr(std::make_unique<PipedProcess>(std::move(child), std::move(out), std::move(err), std::move(in_tx)));
}

// The options matter to the piped path only; a terminal child's output is carried regardless.
Task<IsolatorResult<ProcessPtr>> LocalIsolator::spawn(CliCommand command, SpawnOptions options) const {
  if (command.pty) co_return spawn_pty(command);
  auto ex = co_await asio::this_coro::executor;
  co_return spawn_piped(ex, command, options);
}

Task<bool> program_found(std::string program) {
  std::error_code ec;
  // The lookup fails when, for example, the current folder has been deleted; the command still
  // needs some folder to start in.
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) here = "/";
  LocalIsolator isolator;
  CliCommand which = CliCommand("which", here).arg(std::move(program));
  SpawnOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto spawning = isolator.spawn(std::move(which), options);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return false;
  ProcessPtr process = std::move(*spawned);
  // What `which` prints is read and dropped, so that it never blocks on a full pipe.
  std::optional<ChunkReceiver> streams[] = {process->take_output(), process->take_stderr()};
  for (auto& stream : streams) {
    if (!stream) continue;
    for (;;) {
      auto receiving = stream->recv();
      auto line = co_await std::move(receiving);
      if (!line) break;
    }
  }
  auto waiting = process->wait();
  auto exited = co_await std::move(waiting);
  co_return exited && exited->success;
}

}  // namespace kelvo::coding_cli
