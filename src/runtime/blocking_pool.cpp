#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kelvo::runtime {

struct BlockingPool::Impl {
  std::string name;
  std::size_t max_threads;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  static constexpr auto keep_alive = std::chrono::seconds(10);

  static void worker(std::shared_ptr<Impl> self) {
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
    std::unique_lock lock(self->m);
    for (;;) {
      while (self->jobs.empty() && !self->stopping) {
        ++self->idle;
        bool woke = self->cv.wait_for(lock, keep_alive, [&] { return !self->jobs.empty() || self->stopping; });
        --self->idle;
        if (!woke) {
          --self->threads;
          return;
        }
      }
      if (self->jobs.empty()) {  // stopping and drained
        --self->threads;
        return;
      }
      Job job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (abi::__forced_unwind&) {
        // The thread is being ended (pthread_exit, e.g. by an interpreter that finalized
        // while a job ran inside it): let the unwinding finish it.
        throw;
      } catch (...) {
      }
      job = Job();  // release captures before taking the lock again
      lock.lock();
    }
  }
};

BlockingPool& BlockingPool::global() {
  static auto* pool = new BlockingPool("kelvo-blocking", 512);
  return *pool;
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(thread_name);
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  // Workers hold the state; they finish the queued jobs and leave.
  std::lock_guard lock(impl_->m);
  impl_->stopping = true;
  impl_->cv.notify_all();
}

void BlockingPool::submit(Job job) {
  bool start = false;
  {
    std::lock_guard lock(impl_->m);
    impl_->jobs.push_back(std::move(job));
    if (impl_->idle < impl_->jobs.size() && impl_->threads < impl_->max_threads) {
      ++impl_->threads;
      start = true;
    }
  }
  if (start) {
    try {
      std::thread(&Impl::worker, impl_).detach();
    } catch (...) {
      std::lock_guard lock(impl_->m);
      --impl_->threads;  // the job waits for an existing thread
    }
  }
  impl_->cv.notify_one();
}

}  // namespace kelvo::runtime
