#include "runtime/lane.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "core/forced_unwind.hpp"
#include "runtime/fork.hpp"
#include "runtime/stall_watch.hpp"

namespace kelvo::runtime {

using Clock = std::chrono::steady_clock;

struct Lane::Impl final : StallWatch::Watched {
  BlockingPool* pool = nullptr;
  Options options;
  std::weak_ptr<Impl> self;

  std::mutex m;
  std::deque<Job> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), read without the lock
  bool held = false;                   // a thread is in the lane
  // Bumped whenever the lane changes hands against its holder's will (an overrun, a give-up):
  // a holder whose turn began under another generation has lost the lane.
  std::atomic<std::uint64_t> generation{0};
  // When the holder's current job started, or its last shared wait ended.
  std::atomic<Clock::rep> since{0};
  std::atomic<bool> in_shared_wait{false};
  std::size_t handed = 0;
  // The lane was handed to a pool thread whose turn has not begun yet: it holds no job that
  // could overrun, however long the pool takes to start it on a busy machine.
  bool handing = false;

  void stamp(Clock::time_point t) { since.store(t.time_since_epoch().count(), std::memory_order_release); }
  Clock::time_point started() const { return Clock::time_point(Clock::duration(since.load(std::memory_order_acquire))); }

  // Under `lock`, the lane held and taken from its holder: a pool thread takes it on with the
  // jobs queued, or the lane is free when none are.
  void pass_on(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t gen = generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (queue.empty()) {
      held = false;
      return;
    }
    ++handed;
    handing = true;
    stamp(Clock::now());
    lock.unlock();
    start_turn_on_pool(gen, Job());
    lock.lock();
  }

  void start_turn_on_pool(std::uint64_t gen, Job first) {
    std::shared_ptr<Impl> me = self.lock();
    pool->submit(Job([me, gen, first = std::move(first)]() mutable { me->turn(gen, std::move(first)); }));
  }

  // Under the lock, which every watch and unwatch of the lane is made under: an unwatch by a
  // holder that found the queue empty can then never undo the watch of a job queued after it
  // looked (that job would wait behind a holder that blocks for as long as it blocks). A look
  // under way meanwhile takes the lock itself and sees the queue as it is.
  void watch_holder() {
    if (auto me = self.lock()) StallWatch::watch(me, started() + options.overrun);
  }

  // Under `lock`: queues `job` behind the holder and has the watch look at the holder's job,
  // unless the holder queues it itself (its task's next call, which its turn runs next).
  void queue_behind(std::unique_lock<std::mutex>& lock, Job job, bool by_holder) {
    queue.push_back(std::move(job));
    queued.fetch_add(1, std::memory_order_release);
    if (!by_holder) watch_holder();
    lock.unlock();
  }

  void turn(std::uint64_t gen, Job job);

  std::optional<Clock::time_point> look(Clock::time_point now) override {
    std::unique_lock lock(m);
    if (!held || queue.empty()) return std::nullopt;
    if (handing || in_shared_wait.load(std::memory_order_acquire)) return now + options.overrun;
    const Clock::time_point start = started();
    if (now - start < options.overrun) return start + options.overrun;
    pass_on(lock);
    return now + options.overrun;  // the new holder's first job: watched like any other
  }
};

namespace {

// The lane this thread is in, and the generation its turn began under.
thread_local Lane::Impl* tl_lane = nullptr;
thread_local std::uint64_t tl_generation = 0;

bool holds(const Lane::Impl* impl) {
  return impl != nullptr && tl_generation == impl->generation.load(std::memory_order_acquire);
}

void run_contained(Lane::Job& job) {
  try {
    job();
  } catch (...) {
    if (caught_forced_unwind()) throw;
  }
}

}  // namespace

void Lane::Impl::turn(std::uint64_t gen, Job job) {
  Impl* const previous = tl_lane;
  const std::uint64_t previous_generation = tl_generation;
  tl_lane = this;
  tl_generation = gen;
  // A turn ended by the thread's end (a forced unwind inside a job) passes the lane on.
  struct Leaving {
    Impl& impl;
    std::uint64_t gen;
    Impl* previous;
    std::uint64_t previous_generation;
    bool done = false;
    ~Leaving() {
      tl_lane = previous;
      tl_generation = previous_generation;
      if (done) return;
      std::unique_lock lock(impl.m);
      if (impl.generation.load(std::memory_order_acquire) == gen) impl.pass_on(lock);
    }
  } leaving{*this, gen, previous, previous_generation};
  {
    std::lock_guard lock(m);
    if (generation.load(std::memory_order_acquire) == gen) handing = false;
  }
  for (;;) {
    if (job) {
      run_contained(job);
      job = Job();  // its captures go before the next job starts
    }
    std::unique_lock lock(m);
    if (generation.load(std::memory_order_acquire) != gen) break;  // lost the lane meanwhile
    if (queue.empty()) {
      held = false;
      StallWatch::unwatch(*this);
      break;
    }
    job = std::move(queue.front());
    queue.pop_front();
    const bool last = queued.fetch_sub(1, std::memory_order_acq_rel) == 1;
    stamp(Clock::now());
    if (last) StallWatch::unwatch(*this);  // nothing waits behind the job it starts now
  }
  leaving.done = true;
}

// In a forked child the lane starts over free and empty, with the same pool and options.
struct LaneForkReset {
  static void reset(Lane* lane) {
    const Lane::Impl& old = **new std::shared_ptr<Lane::Impl>(std::move(lane->impl_));  // never freed
    lane->impl_ = std::make_shared<Lane::Impl>();
    lane->impl_->pool = old.pool;
    lane->impl_->options = old.options;
    lane->impl_->self = lane->impl_;
  }
};
using LaneRegistry = ForkRegistry<Lane, LaneForkReset>;

Lane::Lane(BlockingPool& pool, Options options) : impl_(std::make_shared<Impl>()) {
  StallWatch::prepare();
  impl_->pool = &pool;
  impl_->options = options;
  impl_->self = impl_;
  LaneRegistry::add(this);
}

Lane::~Lane() { LaneRegistry::remove(this); }

void Lane::run_or_queue(Job job) {
  std::vector<Job> jobs;
  jobs.push_back(std::move(job));
  run_or_queue(std::move(jobs));
}

void Lane::run_or_queue(std::vector<Job> jobs) {
  if (jobs.empty()) return;
  Impl& impl = *impl_;
  if (tl_lane != nullptr) {
    // Inside a turn already (this lane's or one lost): the jobs go behind, never nested.
    for (Job& job : jobs) submit(std::move(job));
    return;
  }
  std::unique_lock lock(impl.m);
  if (impl.held) {
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
      impl.queue.push_back(std::move(jobs[i]));
      impl.queued.fetch_add(1, std::memory_order_release);
    }
    impl.queue_behind(lock, std::move(jobs.back()), false);
    return;
  }
  impl.held = true;
  impl.stamp(Clock::now());
  const std::uint64_t gen = impl.generation.load(std::memory_order_acquire);
  // The first runs now; the others wait behind it like any job queued meanwhile.
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    impl.queue.push_back(std::move(jobs[i]));
    impl.queued.fetch_add(1, std::memory_order_release);
  }
  if (jobs.size() > 1) impl.watch_holder();
  lock.unlock();
  impl.turn(gen, std::move(jobs.front()));
}

void Lane::submit(Job job) {
  Impl& impl = *impl_;
  const bool by_holder = tl_lane == impl_.get() && holds(tl_lane);
  std::unique_lock lock(impl.m);
  if (impl.held) {
    impl.queue_behind(lock, std::move(job), by_holder);
    return;
  }
  impl.held = true;
  impl.handing = true;
  impl.stamp(Clock::now());
  const std::uint64_t gen = impl.generation.load(std::memory_order_acquire);
  lock.unlock();
  impl.start_turn_on_pool(gen, std::move(job));
}

std::size_t Lane::queued_behind() noexcept {
  return holds(tl_lane) ? tl_lane->queued.load(std::memory_order_acquire) : 0;
}

bool Lane::in_lane() noexcept { return holds(tl_lane); }

void Lane::give_up_here() {
  Impl* impl = tl_lane;
  if (!holds(impl)) return;
  std::unique_lock lock(impl->m);
  if (impl->generation.load(std::memory_order_acquire) != tl_generation) return;
  impl->pass_on(lock);
}

Lane::SharedWait::SharedWait() noexcept : impl_(holds(tl_lane) ? tl_lane : nullptr) {
  if (impl_ != nullptr) impl_->in_shared_wait.store(true, std::memory_order_release);
}

Lane::SharedWait::~SharedWait() {
  if (impl_ == nullptr) return;
  impl_->stamp(Clock::now());
  impl_->in_shared_wait.store(false, std::memory_order_release);
}

std::size_t Lane::handed_over() const {
  std::lock_guard lock(impl_->m);
  return impl_->handed;
}

}  // namespace kelvo::runtime
