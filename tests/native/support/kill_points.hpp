#pragma once
// Crash tests: run some work in a child process and kill it (SIGKILL) at a chosen point of
// it, counted in system-call stops, so that every point at which a real crash could land can
// be tried one after another, deterministically, without sleeping.
//
//   for (int stop = 1;; ++stop) {
//     auto run = testing::run_killed_at(stop, [&] { return file::write_atomic(f, "new") ? 1 : 0; });
//     ... check what the folder holds after a crash at that point ...
//     if (!run.killed) break;  // the work ended before reaching the stop: every point was tried
//   }
//
// The child is traced by the test process (ptrace); the work starts right after the child
// stops itself, and each entry into and exit from a system call is one stop. With
// `without_tmpfile` the child cannot open unnamed files (O_TMPFILE fails with EOPNOTSUPP, as
// on a file system that lacks them), so that the fallback path can be crashed too.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace kelvo::testing {

struct KilledRun {
  bool killed = false;  // false: the work ended before the stop, with `exit_code`
  int exit_code = -1;
};

namespace detail {

// Makes every openat(2) asking for an unnamed file fail with EOPNOTSUPP.
inline bool refuse_unnamed_files() {
  constexpr unsigned kUnnamed = O_TMPFILE & ~O_DIRECTORY;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags' low word
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace detail

// Runs `work` (its result is the child's exit code) in a child killed at its `stop`-th
// system-call stop (1 is the first).
inline KilledRun run_killed_at(int stop, const std::function<int()>& work, bool without_tmpfile = false) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
    if (without_tmpfile && !detail::refuse_unnamed_files()) ::_exit(121);
    ::raise(SIGSTOP);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) throw std::runtime_error("child did not stop");
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int stops = 0;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) >= 120) throw std::runtime_error("the child could not be set up");
      return {false, WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) throw std::runtime_error("the child died of a signal of its own");
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal for the child: passed on
      continue;
    }
    if (++stops == stop) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {true, -1};
    }
  }
}

}  // namespace kelvo::testing
