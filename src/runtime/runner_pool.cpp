#include "runtime/runner_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/forced_unwind.hpp"
#include "runtime/fork.hpp"
#include "runtime/spin.hpp"

namespace kelvo::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The runner whose thread this is, if any.
thread_local RunnerPool::Impl* tl_runner = nullptr;

}  // namespace

struct RunnerPool::Impl {
  std::string name;
  BlockingPool* pool = nullptr;
  Options options;

  std::mutex m;
  std::condition_variable runner_cv;
  std::condition_variable monitor_cv;
  std::deque<Job> jobs;
  std::atomic<std::size_t> queued{0};  // jobs.size(), for the spinning runner, which has no lock
  bool runner_alive = false;           // a runner thread exists (or is being started)
  bool runner_parked = false;          // it sleeps on runner_cv
  bool monitor_alive = false;
  bool monitor_parked = false;  // it sleeps until the runner wakes
  bool busy = false;  // the runner is inside a job (one submission: it may run a chain of calls)
  // The current job overran the hand-off threshold: its queue went to the pool, and so does
  // every job submitted until it ends.
  bool overran = false;
  std::uint64_t jobs_started = 0;  // jobs the runner has started, to tell one job from the next
  std::size_t handed = 0;
  std::size_t monitor_wakeups = 0;
  bool stopping = false;
  // Bumped as a SharedWait begins and as it ends (odd: one lasts): a tick that saw it change,
  // or saw it odd, had the job waiting for something every job needs, which does not count.
  std::atomic<std::uint64_t> shared_wait_edges{0};
  // Bumped as the current job moves on to another piece of work (note_progress).
  std::atomic<std::uint64_t> progress{0};

  static constexpr auto keep_alive = std::chrono::seconds(10);

  // Under `lock`: sends every queued job to the pool (the lock is let go meanwhile).
  void hand_off_queue(std::unique_lock<std::mutex>& lock) {
    std::deque<Job> moved;
    moved.swap(jobs);
    queued.store(0, std::memory_order_relaxed);
    handed += moved.size();
    lock.unlock();
    for (Job& job : moved) pool->submit(std::move(job));
    lock.lock();
  }

  // Under `lock`: the runner takes the next job; false when there is none to take and it
  // should end (idle too long, or stopping).
  bool next_job(std::unique_lock<std::mutex>& lock, Job& job) {
    if (jobs.empty() && options.before_wait) {
      lock.unlock();
      options.before_wait();
      lock.lock();
    }
    if (jobs.empty()) {
      lock.unlock();
      spin_for(options.spin, [&] { return queued.load(std::memory_order_acquire) != 0; });
      lock.lock();
    }
    while (jobs.empty()) {
      if (stopping) return false;
      runner_parked = true;
      bool woke = runner_cv.wait_for(lock, keep_alive, [&] { return !jobs.empty() || stopping; });
      runner_parked = false;
      if (!woke) return false;
    }
    job = std::move(jobs.front());
    jobs.pop_front();
    queued.fetch_sub(1, std::memory_order_relaxed);
    busy = true;
    ++jobs_started;
    if (monitor_parked) monitor_cv.notify_one();
    return true;
  }

  static void runner(std::shared_ptr<Impl> self) {
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
    tl_runner = self.get();
    // A runner ended inside a job leaves nothing behind: the queue goes to the pool and the
    // next submission starts another runner.
    struct Leaving {
      Impl& s;
      bool retired = false;
      ~Leaving() {
        if (retired) return;
        std::unique_lock lock(s.m);
        s.runner_alive = false;
        s.busy = false;
        s.overran = false;
        s.hand_off_queue(lock);
      }
    } leaving{*self};
    std::unique_lock lock(self->m);
    for (;;) {
      Job job;
      if (!self->next_job(lock, job)) {
        self->runner_alive = false;  // under the same hold as the last look at the queue
        leaving.retired = true;
        return;
      }
      lock.unlock();
      try {
        job();
      } catch (...) {
        if (caught_forced_unwind()) throw;
      }
      job = Job();  // release captures before taking the lock again
      lock.lock();
      self->busy = false;
      self->overran = false;
    }
  }

  static void monitor(std::shared_ptr<Impl> self) {
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
    std::unique_lock lock(self->m);
    for (;;) {
      if (self->stopping) {
        self->monitor_alive = false;
        return;
      }
      if (!self->busy && (self->runner_parked || !self->runner_alive)) {
        self->monitor_parked = true;
        self->monitor_cv.wait(lock, [&] { return self->busy || self->stopping; });
        self->monitor_parked = false;
        continue;
      }
      if (self->overran) {
        // Handed off already: nothing is left to watch until the runner starts another job
        // (new jobs go to the pool meanwhile), however long this one blocks.
        const std::uint64_t current = self->jobs_started;
        self->monitor_parked = true;
        self->monitor_cv.wait(lock, [&] { return self->jobs_started != current || self->stopping; });
        self->monitor_parked = false;
        ++self->monitor_wakeups;
        continue;
      }
      const std::uint64_t seen = self->jobs_started;
      const std::uint64_t seen_edges = self->shared_wait_edges.load(std::memory_order_acquire);
      const std::uint64_t seen_progress = self->progress.load(std::memory_order_acquire);
      const bool was_busy = self->busy && seen_edges % 2 == 0;
      const auto deadline = Clock::now() + self->options.handoff_after;
      while (!self->stopping && self->monitor_cv.wait_until(lock, deadline) != std::cv_status::timeout) {
      }
      ++self->monitor_wakeups;
      // The same job all through a tick on one piece of work, none of it spent in a shared
      // wait: it has run for at least the threshold.
      if (was_busy && self->busy && self->jobs_started == seen && !self->overran &&
          self->shared_wait_edges.load(std::memory_order_acquire) == seen_edges &&
          self->progress.load(std::memory_order_acquire) == seen_progress) {
        self->overran = true;
        self->hand_off_queue(lock);
      }
    }
  }

  // Under `lock`, with runner_alive already claimed: starts the runner (and the monitor on
  // first use) with the lock let go; a thread that cannot start leaves its work to the pool.
  void start_threads(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Impl>& self) {
    const bool with_monitor = !monitor_alive;
    monitor_alive = true;
    lock.unlock();
    bool runner_started = true;
    try {
      std::thread(&Impl::runner, self).detach();
    } catch (...) {
      runner_started = false;
    }
    bool monitor_started = true;
    if (with_monitor) {
      try {
        std::thread(&Impl::monitor, self).detach();
      } catch (...) {
        monitor_started = false;
      }
    }
    lock.lock();
    if (!monitor_started) monitor_alive = false;
    if (!runner_started) {
      runner_alive = false;
      hand_off_queue(lock);
    }
  }
};

// In a forked child every runner starts over with no thread and no job.
struct RunnerForkReset {
  // A runner that just finished a job may still be releasing what the job held (its caller,
  // woken without a thread switch, can fork at once), and a monitor that woke may be handing
  // jobs on: the fork waits until both sleep (a job shorter than the threshold, then a spin,
  // then a tick of the monitor), up to kForkQuietBound. A job that has run past the threshold
  // is left where it is: it is not about to end.
  static void prepare(RunnerPool* runner) {
    RunnerPool::Impl& impl = *runner->impl_;
    const auto until = Clock::now() + kForkQuietBound;
    for (;;) {
      {
        std::lock_guard lock(impl.m);
        const bool runner_quiet = !impl.runner_alive || (impl.runner_parked && !impl.busy);
        const bool monitor_quiet = !impl.monitor_alive || impl.monitor_parked;
        if ((runner_quiet && monitor_quiet) || impl.overran) return;
      }
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  static void reset(RunnerPool* runner) {
    start_over(runner->impl_, [](const RunnerPool::Impl& old, RunnerPool::Impl& fresh) {
      fresh.name = old.name;
      fresh.pool = old.pool;
      fresh.options = old.options;
    });
  }
};
using RunnerRegistry = ForkRegistry<RunnerPool, RunnerForkReset>;

RunnerPool::RunnerPool(std::string thread_name, BlockingPool& pool, Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(thread_name);
  impl_->pool = &pool;
  impl_->options = options;
  RunnerRegistry::add(this);
}

RunnerPool::~RunnerPool() {
  RunnerRegistry::remove(this);
  // The threads hold the state; the runner finishes what is queued and both leave.
  std::lock_guard lock(impl_->m);
  impl_->stopping = true;
  impl_->runner_cv.notify_all();
  impl_->monitor_cv.notify_all();
}

RunnerPool::Placed RunnerPool::submit(Job job) {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.m);
  if (impl.overran || impl.stopping) {
    lock.unlock();
    impl.pool->submit(std::move(job));
    return Placed::Pool;
  }
  const bool next = impl.jobs.empty();
  impl.jobs.push_back(std::move(job));
  impl.queued.fetch_add(1, std::memory_order_release);
  if (!impl.runner_alive) {
    impl.runner_alive = true;
    impl.start_threads(lock, impl_);
    return impl.runner_alive ? Placed::Runner : Placed::Pool;
  }
  const bool wake = impl.runner_parked;
  lock.unlock();
  if (wake) impl.runner_cv.notify_one();
  return next ? Placed::Runner : Placed::Queued;
}

RunnerPool::SharedWait::SharedWait() noexcept : impl_(tl_runner) {
  if (impl_ != nullptr) impl_->shared_wait_edges.fetch_add(1, std::memory_order_acq_rel);
}

RunnerPool::SharedWait::~SharedWait() {
  if (impl_ != nullptr) impl_->shared_wait_edges.fetch_add(1, std::memory_order_acq_rel);
}

void RunnerPool::note_progress() noexcept {
  if (tl_runner != nullptr) tl_runner->progress.fetch_add(1, std::memory_order_release);
}

std::size_t RunnerPool::queued_here() noexcept {
  return tl_runner != nullptr ? tl_runner->queued.load(std::memory_order_acquire) : 0;
}

std::size_t RunnerPool::handed_off() const {
  std::lock_guard lock(impl_->m);
  return impl_->handed;
}

std::size_t RunnerPool::monitor_wakeups() const {
  std::lock_guard lock(impl_->m);
  return impl_->monitor_wakeups;
}

}  // namespace kelvo::runtime
