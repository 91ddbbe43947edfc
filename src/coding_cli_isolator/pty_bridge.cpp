// Children under a pseudo-terminal: forkpty, then two blocking-pool workers that carry bytes
// between the terminal's master side and two bounded channels.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coding_cli_isolator/child.hpp"
#include "coding_cli_isolator/launch.hpp"
#include "coding_cli_isolator/local_isolator.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelvo::coding_cli {
namespace {

using detail::Child;

// Counted in chunks: with reads of up to 4096 bytes, at most 128 × 4096 = 524288 bytes of output
// wait in the channel.
constexpr std::size_t kPtyChannel = 128;
constexpr std::size_t kReadChunk = 4096;
constexpr unsigned short kRows = 32;
constexpr unsigned short kCols = 120;
// A terminal client needs a terminal type; a caller without one gets this.
constexpr const char* kDefaultTerm = "xterm-256color";

std::string errno_text(int err) { return std::generic_category().message(err); }

// Ends with the child's output: reading the master fails once every holder of the terminal
// has exited.
void pty_read_loop(int fd, ChunkSender tx) {
  std::array<char, kReadChunk> buf;
  for (;;) {
    // Chunks are cut wherever a read ends, so a character or an escape sequence may be split
    // between two of them.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // On Linux the master reports EIO rather than end of file once the terminal's other side is
    // closed, so an error here is the ordinary end and is not reported.
    if (n <= 0) break;
    if (!tx.send_blocking(Chunk(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
}

// Owns fd and closes it on every way out. Ends when all senders are gone or a write fails.
void pty_write_loop(int fd, ChunkReceiver rx) {
  for (;;) {
    auto chunk = rx.recv_blocking();
    if (!chunk) break;
    std::size_t done = 0;
    bool failed = false;
    // A write may take only part of a chunk: if 4 of 10 bytes go out, the next call starts at
    // offset 4 with 6 left.
    while (done < chunk->size()) {
      ssize_t n = ::write(fd, chunk->data() + done, chunk->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (failed) break;
  }
  ::close(fd);
}

// Keeps the original master for resizing, while the two loops work on duplicates of their own.
// Closing it in the destructor therefore does not pull a descriptor from under a loop that is
// still running.
class PtyProcess final : public CliProcess {
 public:
  PtyProcess(int master, std::shared_ptr<Child> child, ChunkReceiver out, ChunkSender in)
      : master_(master), child_(std::move(child)), out_(std::move(out)), in_(std::move(in)) {}
  ~PtyProcess() override { ::close(master_); }

  std::optional<ChunkReceiver> take_output() override {
    std::lock_guard lock(takes_);
    auto out = std::move(out_);
    // The moved-from optional still counts as engaged, so without the reset a second call would
    // hand out an empty shell.
    out_.reset();
    return out;
  }
  // Both of the child's streams write to the one terminal, so its error text arrives mixed into
  // take_output.
  std::optional<ChunkReceiver> take_stderr() override { return std::nullopt; }
  std::optional<ChunkSender> take_input() override {
    std::lock_guard lock(takes_);
    auto in = std::move(in_);
    in_.reset();
    return in;
  }
  bool is_pty() const override { return true; }
  int pid() const override { return child_->pid(); }

  // Columns come first here, although winsize lists rows first. The kernel tells the terminal's
  // foreground programs of a changed size with SIGWINCH.
  Task<IsolatorResult<void>> resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(master_m_);
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) co_return IsolatorError::pty("resize", errno_text(errno));
    co_return IsolatorResult<void>();
  }

  Task<IsolatorResult<void>> kill() override {
    std::lock_guard lock(child_m_);
    if (auto ec = child_->kill(SIGKILL)) co_return IsolatorError::pty("kill", ec.message());
    co_return IsolatorResult<void>();
  }

  // Holds no lock while waiting, so a kill can go through in the meantime; the first wait to
  // finish records the status that later calls return at once.
  Task<IsolatorResult<ProcessExit>> wait() override {
    {
      std::lock_guard lock(exit_m_);
      if (exit_) co_return *exit_;
    }
    std::shared_ptr<Child> child = child_;
    auto waiting = child->wait();
    auto status = co_await std::move(waiting);
    if (!status) co_return IsolatorError::pty("wait", status.error().message());
    const int code = detail::exit_code_of(*status);
    std::lock_guard lock(exit_m_);
    if (!exit_) exit_ = ProcessExit{code, code == 0};
    co_return *exit_;
  }

 private:
  std::mutex master_m_;
  const int master_;
  std::mutex child_m_;
  const std::shared_ptr<Child> child_;
  std::mutex exit_m_;
  std::optional<ProcessExit> exit_;
  std::mutex takes_;
  std::optional<ChunkReceiver> out_;
  std::optional<ChunkSender> in_;
};

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(detail::Launch& launch, char* const* argv, char* const* envp, int report) {
  // The mask of the thread that forked passes through fork and exec; a signal blocked there would
  // stay blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exec resets caught signals but keeps ignored ones, and this process ignores SIGPIPE.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGXFSZ, &dfl, nullptr);
  // A successful execve does not return, so the write below is reached only after a failure, with
  // errno telling which step it was that gave up.
  int err = 0;
  if (::chdir(launch.cwd.c_str()) != 0) {
    err = errno;
  } else {
    ::execve(launch.path.c_str(), argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

IsolatorResult<ProcessPtr> spawn_pty(const CliCommand& command) {
  detail::ignore_sigpipe_once();
  std::error_code ec;
  auto launch = detail::prepare_launch(command, ec, {{"TERM", kDefaultTerm}});
  if (!launch) return IsolatorError::pty("spawn_command", ec.message());
  // Carries the child's errno back if chdir or execve fails; without it a failed start would look
  // like a program that exited with 127.
  int report[2];
  if (!detail::make_pipe(report, ec)) return IsolatorError::pty("spawn_command", ec.message());
  // Built before the fork, because allocating memory in the forked child of a threaded process is
  // not async-signal-safe.
  auto argv = launch->argv_ptrs();
  auto envp = launch->envp_ptrs();

  // The size is given to forkpty so that the program finds it already set when it starts.
  struct winsize ws {};
  ws.ws_row = kRows;
  ws.ws_col = kCols;
  int master = -1;
  pid_t pid;
  int fork_errno = 0;
  {
    // forkpty opens the terminal pair without close-on-exec; no other start may run until
    // the parent has marked its master and closed its slave.
    std::lock_guard lock(detail::spawn_lock());
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) exec_child(*launch, argv.data(), envp.data(), report[1]);
    // Saved at once, since later calls may overwrite errno.
    if (pid < 0) fork_errno = errno;
    if (pid > 0) ::fcntl(master, F_SETFD, FD_CLOEXEC);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return IsolatorError::pty("openpty", errno_text(fork_errno));
  }

  // This process has closed its own write end, so the read finishes either when exec closes the
  // child's end, giving 0 bytes and meaning success, or with one whole int holding the errno.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  auto child = std::make_shared<Child>(pid);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(master);
    return IsolatorError::pty("spawn_command", errno_text(child_errno));
  }

  // Each loop gets a duplicate to close on its own. The 3 is the lowest number allowed, which
  // keeps the duplicate off the standard streams.
  int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (reader < 0) {
    // Kept before the kill and close below can change errno.
    int err = errno;
    (void)child->kill(SIGKILL);
    ::close(master);
    return IsolatorError::pty("clone reader", errno_text(err));
  }
  int writer = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (writer < 0) {
    int err = errno;
    (void)child->kill(SIGKILL);
    ::close(reader);
    ::close(master);
    return IsolatorError::pty("take writer", errno_text(err));
  }

  auto [out_tx, out_rx] = runtime::mpsc::channel<Chunk>(kPtyChannel);
  auto [in_tx, in_rx] = runtime::mpsc::channel<Chunk>(kPtyChannel);
  // Each loop blocks in its calls and so occupies one pool worker until its side of the terminal
  // ends.
  auto& pool = runtime::BlockingPool::global();
  pool.submit(runtime::BlockingPool::Job(
      [reader, tx = std::move(out_tx)]() mutable { pty_read_loop(reader, std::move(tx)); }));
  pool.submit(runtime::BlockingPool::Job(
      [writer, rx = std::move(in_rx)]() mutable { pty_write_loop(writer, std::move(rx)); }));
  return ProcessPtr(std::make_unique<PtyProcess>(master, std::move(child), std::move(out_rx), std::move(in_tx)));
}

}  // namespace kelvo::coding_cli
