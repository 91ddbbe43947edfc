#pragma once
// A pool of threads for work that blocks (blocking transfers, file I/O, decoding, process
// waits), so that it never occupies an event thread. Threads are started on demand up to a
// limit and retire after sitting idle for a while. Plain threads only: no event loop here.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace kelvo::runtime {

class BlockingPool {
 public:
  // A move-only job.
  class Job {
   public:
    Job() = default;
    template <class F>
    explicit Job(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
    void operator()() { impl_->run(); }
    explicit operator bool() const noexcept { return impl_ != nullptr; }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Model final : Concept {
      explicit Model(F f) : fn(std::move(f)) {}
      void run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Concept> impl_;
  };

  // The process-wide pool (threads named "kelvo-blocking"); never destroyed.
  static BlockingPool& global();

  BlockingPool(std::string thread_name, std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. A job that throws is contained (the exception is dropped).
  void submit(Job job);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
