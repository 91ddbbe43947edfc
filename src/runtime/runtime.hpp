#pragma once
// A runtime: one event loop run by a fixed set of named worker threads. The process-wide
// runtimes are created on first use and live until the process exits; a single-threaded
// runtime has no threads of its own and runs only while a caller blocks on it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/detail/move_only_job.hpp"

namespace boost::asio {
class io_context;
}

namespace kelvo::runtime {

class Runtime {
 public:
  // The process-wide runtime called `name`, started with `threads` workers (0: one per
  // hardware thread) on its first use; later calls return the same runtime whatever their
  // `threads` and `idle_spin`. Worker threads carry `name` (cut to 15 bytes). Failing to
  // start is fatal.
  static Runtime& named(std::string_view name, unsigned threads = 0,
                        std::chrono::microseconds idle_spin = std::chrono::microseconds(0));

  // A runtime without worker threads, driven by the thread that blocks on it (block_on).
  static std::unique_ptr<Runtime> single_threaded(std::string name = "kelvo-rt");

  // A runtime with `threads` (at least 1) workers, stopped and joined on destruction.
  // `idle_spin`: a worker that has just run a handler looks for the next one for that long
  // before it sleeps (one worker at a time), so that work handed over within that time starts
  // without a thread wake-up. Zero: workers sleep at once.
  Runtime(std::string name, unsigned threads, std::chrono::microseconds idle_spin = std::chrono::microseconds(0));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  // Runs `job` on a worker: straight on the one that looks for work after its last handler,
  // when there is one (no thread wake-up; see the idle spin above), else posted like any
  // handler. True when a worker that was looking took it: it starts within microseconds.
  // A handed-over job runs outside the event loop's own call stack: one that resumes a task
  // does so inside an InlineTaskScope for it.
  bool hand_over(detail::MoveOnlyJob job);

  boost::asio::io_context& context() noexcept;
  const std::string& name() const noexcept { return name_; }
  // 0 for a single-threaded runtime.
  unsigned worker_threads() const noexcept { return threads_; }
  bool is_single_threaded() const noexcept { return threads_ == 0; }

  // True on a worker of this runtime (or, for a single-threaded one, while blocked on it).
  bool on_runtime_thread() const noexcept;
  // The runtime the calling thread drives, or null.
  static Runtime* current() noexcept;
  // The live runtime whose event loop `ex` (or the executor it wraps) posts to, or null.
  static Runtime* owning(const boost::asio::any_io_executor& ex) noexcept;

  struct Impl;

  // While it lasts, the calling thread waits (for a bounded time) for work of this runtime to
  // end and will hand over its next job as soon as it does: the worker that looks for
  // hand-overs goes on looking meanwhile instead of going to sleep after its idle spin.
  class LookingOn {
   public:
    explicit LookingOn(Runtime& rt) noexcept;
    ~LookingOn();
    LookingOn(const LookingOn&) = delete;
    LookingOn& operator=(const LookingOn&) = delete;

   private:
    Impl* impl_;
  };

 private:
  struct SingleThreaded {};
  Runtime(std::string name, SingleThreaded);

  std::string name_;
  unsigned threads_;
  std::unique_ptr<Impl> impl_;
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
}  // namespace detail

}  // namespace kelvo::runtime
