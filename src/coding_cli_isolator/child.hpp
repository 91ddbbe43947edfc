#pragma once
// One child process of this process, reaped exactly once and only by its own pid (never by
// waiting for "any child", which would steal the exits of children other code started).
//
// Killing and reaping are serialised by one lock, and killing goes through the process's
// pidfd where the kernel offers one: a signal therefore never reaches a process that has
// been reaped already, whose pid may belong to someone else by then.
//
// A handle dropped before the child was reaped hands it to a blocking-pool job that waits
// for the exit and reaps it, so no zombie is left behind; the child itself is not killed.
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <sys/types.h>

#include <boost/system/result.hpp>

#include "runtime/task.hpp"

namespace kelvo::coding_cli::detail {

class Child {
 public:
  // Takes over a child just started (and nobody else reaps). Opens its pidfd.
  explicit Child(pid_t pid);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept;

  // Sends `signal` unless the child has been reaped (then nothing happens).
  std::error_code kill(int signal);

  // Waits for the child to end without holding a thread where the kernel offers a pidfd
  // (else on the blocking pool), reaps it and returns its wait status. Several tasks may
  // wait at once; all get the same status. Cancelled: throws operation_aborted and leaves the
  // child unreaped.
  Task<boost::system::result<int>> wait();

  // The wait status once reaped.
  std::optional<int> status() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The exit code of a wait status: the status a child exited with, -1 when a signal ended it.
int exit_code_of(int wait_status) noexcept;

// Serialises the starts of children: a child started while another start has a descriptor
// open without close-on-exec (the terminal pair inside forkpty) would inherit it.
std::mutex& spawn_lock();

// Ignores SIGPIPE in this process when nothing else handles it, so that writing into the
// input of a child that has exited fails with EPIPE instead of ending the process. Children
// get the default disposition back.
void ignore_sigpipe_once();

}  // namespace kelvo::coding_cli::detail
