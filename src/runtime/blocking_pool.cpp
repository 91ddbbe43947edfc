#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/forced_unwind.hpp"
#include "core/log.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"
#include "runtime/fork_quiet.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::runtime {

struct BlockingPool::Impl {
  std::string name;
  std::size_t max_threads;
  Warning warning;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t warned_at = 0;  // the thread count of the last warning
  bool stopping = false;

  // Under `m`, when a thread is about to start: whether this count deserves a warning.
  bool warn_now() {
    if (warning.above == 0 || threads <= warning.above) return false;
    if (threads == max_threads || threads >= warned_at + warning.above) {
      warned_at = threads;
      return true;
    }
    return false;
  }

  static void worker(std::shared_ptr<Impl> self) {
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
    EngineThread engine(nullptr, true);
    self->serve();
    engine.ending();
  }

  // Runs jobs until the thread retires: idle for kPoolKeepAlive, or the pool stopping.
  void serve() {
    std::unique_lock lock(m);
    for (;;) {
      while (jobs.empty() && !stopping) {
        ++idle;
        bool woke;
        {
          ForkQuiet waiting;
          woke = cv.wait_for(lock, kPoolKeepAlive, [&] { return !jobs.empty() || stopping; });
          lock.unlock();  // a fork under way holds this thread here, without the pool's lock
        }
        lock.lock();
        --idle;
        if (!woke && jobs.empty() && !stopping) {
          --threads;
          return;
        }
      }
      if (jobs.empty()) {  // stopping and drained
        --threads;
        return;
      }
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      {
        // What the job keeps for this thread (a task's next guest call) runs right after it.
        detail::BaseSlot base;
        try {
          job();
          job = Job();
          base.run_kept();
        } catch (...) {
          // The thread is being ended (pthread_exit, e.g. by an interpreter that finalized
          // while a job ran inside it): let the unwinding finish it.
          if (caught_forced_unwind()) throw;
        }
      }
      job = Job();  // release captures before taking the lock again
      fork_hold_point();
      lock.lock();
    }
  }
};

// In a forked child every pool starts over with no thread and no job.
struct PoolForkReset {
  static void reset(BlockingPool* pool) {
    start_over(pool->impl_, [](const BlockingPool::Impl& old, BlockingPool::Impl& fresh) {
      fresh.name = old.name;
      fresh.max_threads = old.max_threads;
      fresh.warning = old.warning;
    });
  }
};
using PoolRegistry = ForkRegistry<BlockingPool, PoolForkReset>;

BlockingPool& BlockingPool::global() {
  static auto* pool = new BlockingPool("kelvo-blocking", 512);
  return *pool;
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads)
    : BlockingPool(std::move(thread_name), max_threads, Warning{}) {}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, Warning warning)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(thread_name);
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
  impl_->warning = std::move(warning);
  PoolRegistry::add(this);
}

BlockingPool::~BlockingPool() {
  PoolRegistry::remove(this);
  // Workers hold the state; they finish the queued jobs and leave.
  std::lock_guard lock(impl_->m);
  impl_->stopping = true;
  impl_->cv.notify_all();
}

void BlockingPool::submit(Job job) {
  Impl& impl = *impl_;
  bool start = false;
  bool warn = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(impl.m);
    impl.jobs.push_back(std::move(job));
    if (impl.idle < impl.jobs.size() && impl.threads < impl.max_threads) {
      ++impl.threads;
      start = true;
      count = impl.threads;
      warn = impl.warn_now();
    }
  }
  if (warn) {
    if (count == impl.max_threads) {
      log::warn(impl.warning.target, "every thread of the pool is busy and the pool is at its limit; new work waits",
                "pool", impl.name, "threads", count);
    } else {
      log::warn(impl.warning.target, "every thread of the pool is busy; starting another", "pool", impl.name,
                "threads", count, "limit", impl.max_threads);
    }
  }
  if (start) {
    announce_engine_thread();
    try {
      std::thread(&Impl::worker, impl_).detach();
    } catch (...) {
      engine_thread_not_started();
      std::lock_guard lock(impl.m);
      --impl.threads;  // the job waits for an existing thread
    }
  }
  impl.cv.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->threads;
}

}  // namespace kelvo::runtime
