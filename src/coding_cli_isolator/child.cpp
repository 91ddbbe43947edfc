#include "coding_cli_isolator/child.hpp"

#include <cerrno>
#include <csignal>
#include <new>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/fork.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::coding_cli::detail {
namespace {

// Through the system calls themselves: this glibc declares no C linkage for its wrappers.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_via_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

}  // namespace

struct Child::State {
  explicit State(pid_t p) : pid(p), pidfd(open_pidfd(p)) {}
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  const pid_t pid;
  const int pidfd;  // -1 when the kernel gives none
  mutable std::mutex m;
  // Set once reaped: the wait status, or why there is none (a SIGCHLD set to be ignored
  // lets the kernel reap children itself, leaving no status to read).
  std::optional<boost::system::result<int>> outcome;

  // Reaps the child if it has exited; true once it is gone (by this call or an earlier one).
  bool try_reap() {
    std::lock_guard lock(m);
    if (outcome) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      outcome.emplace(st);
      return true;
    }
    if (r < 0) {
      outcome.emplace(boost::system::error_code(errno, boost::system::generic_category()));
      return true;
    }
    return false;
  }

  // Blocks until the child has exited, without reaping it.
  void block_until_exited() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
};

Child::Child(pid_t pid) : st_(std::make_shared<State>(pid)) {}

Child::~Child() {
  if (!st_ || st_->try_reap()) return;
  runtime::BlockingPool::global().submit(runtime::BlockingPool::Job([st = st_] {
    while (!st->try_reap()) st->block_until_exited();
  }));
}

pid_t Child::pid() const noexcept { return st_->pid; }

std::error_code Child::kill(int signal) {
  std::lock_guard lock(st_->m);
  if (st_->outcome) return {};
  int r = st_->pidfd >= 0 ? send_via_pidfd(st_->pidfd, signal) : ::kill(st_->pid, signal);
  if (r != 0) return {errno, std::generic_category()};
  return {};
}

std::optional<int> Child::status() const {
  std::lock_guard lock(st_->m);
  if (st_->outcome && *st_->outcome) return **st_->outcome;
  return std::nullopt;
}

Task<boost::system::result<int>> Child::wait() {
  auto st = st_;
  while (!st->try_reap()) {
    if (st->pidfd >= 0) {
      // The pidfd turns readable once the process has exited.
      int fd = ::fcntl(st->pidfd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) co_return boost::system::error_code(errno, boost::system::generic_category());
      boost::asio::posix::stream_descriptor readable(co_await boost::asio::this_coro::executor, fd);
      co_await readable.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
    } else {
      auto block = [st] { st->block_until_exited(); };
      auto blocking = runtime::run_blocking(std::move(block));
      co_await std::move(blocking);
    }
  }
  std::lock_guard lock(st->m);
  co_return *st->outcome;
}

int exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}

namespace {

// In a child of fork() the lock may be held for good (by a thread that starts a child and
// does not exist there): the child makes it anew, in place, without allocating.
alignas(std::mutex) unsigned char spawn_lock_storage[sizeof(std::mutex)];

void make_spawn_lock() { ::new (static_cast<void*>(spawn_lock_storage)) std::mutex(); }

}  // namespace

std::mutex& spawn_lock() {
  static const bool made = [] {
    make_spawn_lock();
    runtime::on_fork_child(&make_spawn_lock);
    return true;
  }();
  (void)made;
  return *std::launder(reinterpret_cast<std::mutex*>(spawn_lock_storage));
}

void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      struct sigaction ignore{};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

}  // namespace kelvo::coding_cli::detail
