#pragma once
// A runtime: one event loop run by a set of named worker threads. The process-wide runtimes
// are created on first use and live until the process exits; a single-threaded runtime has no
// threads of its own and runs only while a caller blocks on it.
//
// Where work runs (docs/binding-layer.md has the whole table):
// - Handlers of the event loop run on the workers, which sleep when there is nothing to run.
// - A handler may leave one job for its own thread to run once it has returned, at the base of
//   the thread's loop and outside every frame of the event loop (run_at_base): a guest call that
//   a task's step made runs there, and the task's next steps after it. A blocking-pool thread
//   has the same base for the job it runs.
// - A worker running such a job, or blocked in a handler (BlockingWait), is away from the loop.
//   When all of a runtime's workers have been away for kStallBound, the stall watch starts
//   another; a worker that blocks knowingly (BlockingWait) starts one at once when it would
//   leave none in the loop. A worker that comes back to a runtime with more workers than it was
//   built with leaves, unless every other one is away.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/detail/move_only_job.hpp"
#include "runtime/fork_quiet.hpp"

namespace boost::asio {
class io_context;
}

namespace kelvo::runtime {

class Runtime {
 public:
  // How a worker waits when it runs out of work.
  enum class Idle {
    Sleep,  // at once
    // It first looks for the next handler for kWorkerSpin, while a processor is idle and no
    // other thread spins (idle_spin.hpp): for a runtime that a caller hands work to again right
    // after each answer (the asyncio bridge), which then needs no wake-up.
    SpinFirst,
  };

  // The process-wide runtime called `name`, started with `threads` workers (0: one per
  // processor this process may run on) on its first use; later calls return the same runtime
  // whatever their arguments. Worker threads carry `name` (cut to 15 bytes). Failing to start
  // is fatal.
  static Runtime& named(std::string_view name, unsigned threads = 0, Idle idle = Idle::Sleep);

  // A runtime without worker threads, driven by the thread that blocks on it (block_on).
  static std::unique_ptr<Runtime> single_threaded(std::string name = "kelvo-rt");

  // A runtime with `threads` (at least 1) workers, stopped and joined on destruction.
  Runtime(std::string name, unsigned threads, Idle idle = Idle::Sleep);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context() noexcept;
  // Runs `job` in the event loop, as boost::asio::post does. While a worker spins for work
  // (Idle::SpinFirst), it takes the job straight from the caller instead: the loop would also
  // wake a sleeping worker for it, which then finds nothing to run.
  void post(detail::MoveOnlyJob job);
  const std::string& name() const noexcept { return name_; }
  // The workers it was built with; 0 for a single-threaded runtime.
  unsigned worker_threads() const noexcept { return threads_; }
  bool is_single_threaded() const noexcept { return threads_ == 0; }
  // Workers alive now, those started for workers that were away included (for tests).
  unsigned live_workers() const noexcept;

  // True on a worker of this runtime inside a handler (or, for a single-threaded one, while
  // blocked on it); false while the worker runs a job at its base.
  bool on_runtime_thread() const noexcept;
  // The runtime the calling thread drives, or null.
  static Runtime* current() noexcept;
  // The live runtime whose event loop `ex` (or the executor it wraps) posts to, or null.
  static Runtime* owning(const boost::asio::any_io_executor& ex) noexcept;

  struct Impl;

 private:
  struct SingleThreaded {};
  Runtime(std::string name, SingleThreaded);

  std::string name_;
  unsigned threads_;
  std::shared_ptr<Impl> impl_;
};

// Inside a handler of a runtime worker or a job of a blocking-pool thread: takes `job` (true)
// to run on this thread once the handler or job has returned, at the base of the thread's loop.
// False elsewhere, or when a job is kept already (one at a time); `job` is then left as it was.
bool run_at_base(detail::MoveOnlyJob& job);
// Whether this thread keeps a job for its base now.
bool has_job_at_base() noexcept;

// While it lasts, the calling thread is blocked waiting for work elsewhere (a task it blocks
// on, a guest call it handed over). It first hands on what the thread holds for others
// (held_work.hpp). On a runtime worker, inside a handler or running a job at
// its base, it counts as away (the stall watch steps in when every worker is), and with
// `replace_now` (a wait for a task, which needs a worker) another worker starts at once when
// no other is left in the loop. A lane job gives the lane up first. Elsewhere it does nothing.
// A fork does not wait for a worker in such a wait (it holds no lock of ours there). Scope it
// to the wait itself.
class BlockingWait {
 public:
  explicit BlockingWait(bool replace_now);
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  std::shared_ptr<Runtime::Impl> rt_;  // set while it counts this worker away
  std::optional<ForkQuiet> quiet_;
};

namespace detail {
// Marks the calling thread as driving `rt` for the scope's lifetime.
class DrivingScope {
 public:
  explicit DrivingScope(Runtime* rt) noexcept;
  ~DrivingScope();
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;

 private:
  Runtime* previous_;
};

// The base of a thread that runs units of work (a blocking-pool thread): while it lasts,
// run_at_base keeps a job here, which run_kept() runs, and what that keeps in turn.
class BaseSlot {
 public:
  BaseSlot() noexcept;
  ~BaseSlot();
  BaseSlot(const BaseSlot&) = delete;
  BaseSlot& operator=(const BaseSlot&) = delete;
  // Runs the kept job, and the jobs it keeps, until none is left; each one's captures are let
  // go of before the next.
  void run_kept();

 private:
  friend bool kelvo::runtime::run_at_base(detail::MoveOnlyJob& job);
  friend bool kelvo::runtime::has_job_at_base() noexcept;
  MoveOnlyJob job_;
  BaseSlot* previous_;
};
}  // namespace detail

}  // namespace kelvo::runtime
