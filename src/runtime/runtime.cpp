#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/forced_unwind.hpp"
#include "runtime/crossing_bounds.hpp"
#include "runtime/fork.hpp"
#include "runtime/fork_quiet.hpp"
#include "runtime/held_work.hpp"
#include "runtime/idle_spin.hpp"
#include "runtime/lane.hpp"
#include "runtime/spawn.hpp"
#include "runtime/stall_watch.hpp"

namespace kelvo::runtime {

using Clock = std::chrono::steady_clock;

namespace {

thread_local Runtime* tl_driving = nullptr;
thread_local detail::BaseSlot* tl_base = nullptr;

// As a handler that throws: reported, and the thread goes on with the rest.
template <class F>
void run_reported(F&& f, const char* what) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo runtime: %s threw: %s\n", what, e.what());
  } catch (...) {
    if (caught_forced_unwind()) throw;  // the thread is being ended: let the unwinding finish it
    std::fprintf(stderr, "kelvo runtime: %s threw\n", what);
  }
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes plus the terminator.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

unsigned processors_for_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace {
// The runtime whose worker this thread is, if any.
thread_local Runtime::Impl* tl_worker = nullptr;
// What an open, empty hand of a spinning worker holds (Runtime::Impl::hand): compared, never run.
detail::MoveOnlyJob open_hand;
}  // namespace

struct Runtime::Impl final : StallWatch::Watched {
  // A runtime with workers may get more (for workers away), so its loop is never told it has
  // one thread: it would keep what a handler posts for that thread alone.
  Impl(Runtime* owner, std::string name, unsigned threads, Runtime::Idle idle)
      : owner(owner), name(std::move(name)), target(threads), idle(idle),
        ctx(static_cast<int>(threads == 0 ? 1 : std::max(threads, 2u))) {}

  Runtime* owner;
  std::string name;
  const unsigned target;  // the workers it was built with
  const Runtime::Idle idle;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;  // those it was built with, joined on destruction

  std::atomic<unsigned> live{0};  // workers alive, added ones included
  std::atomic<unsigned> away{0};  // workers away from the loop (a job at the base, a blocking wait)
  std::atomic<Clock::rep> all_away_since{0};  // when `away` last reached `live`
  std::atomic<bool> stopping{false};

  std::weak_ptr<Impl> self;

  // The hand of the worker spinning for work (spin_for_work): null while it is closed, the
  // open mark while it is empty, else the one job posted into it.
  std::atomic<detail::MoveOnlyJob*> hand{nullptr};

  void start_worker(bool added);
  void work_loop(detail::BaseSlot& base);
  bool spin_for_work();
  void run_base_job(detail::BaseSlot& base);

  // Every change of `away` and `live` that may leave the loop without a worker, and the watch
  // it calls for, is made under this lock, and so is every unwatch: a worker coming back can
  // then never undo the watch that another, leaving after it looked, asked for.
  std::mutex away_m;

  // Under away_m: when no worker is left in the loop, the watch is asked to look kStallBound
  // later, and `now` starts another at once (a worker about to block knowingly).
  void check_all_away(bool now) {
    if (away.load(std::memory_order_seq_cst) < live.load(std::memory_order_seq_cst) ||
        stopping.load(std::memory_order_acquire))
      return;
    const auto t = Clock::now();
    all_away_since.store(t.time_since_epoch().count(), std::memory_order_seq_cst);
    if (now) {
      add_worker();
      return;
    }
    if (auto me = self.lock()) StallWatch::watch(me, t + kStallBound);
  }

  // A worker leaves the loop.
  void leave_loop(bool now) {
    std::lock_guard lock(away_m);
    away.fetch_add(1, std::memory_order_seq_cst);
    check_all_away(now);
  }
  void come_back() {
    std::lock_guard lock(away_m);
    away.fetch_sub(1, std::memory_order_seq_cst);
    StallWatch::unwatch(*this);  // a worker is in the loop again
  }

  // A worker in the loop: whether it is one too many now. It stays while every other is away,
  // so that its leaving never empties the loop.
  bool should_leave() {
    std::lock_guard lock(away_m);
    const unsigned l = live.load(std::memory_order_seq_cst);
    if (l <= target || away.load(std::memory_order_seq_cst) + 1 >= l) return false;
    live.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }

  // A worker at its base that is about to block waiting for a task: another starts at once
  // when none is left in the loop.
  void replace_if_all_away() {
    std::lock_guard lock(away_m);
    if (away.load(std::memory_order_seq_cst) >= live.load(std::memory_order_seq_cst)) add_worker();
  }

  void add_worker() {
    if (stopping.load(std::memory_order_acquire)) return;
    try {
      start_worker(true);
    } catch (const std::exception& e) {
      // Out of threads: the workers that are away come back in their own time.
      std::fprintf(stderr, "kelvo runtime %s: could not start another worker: %s\n", name.c_str(), e.what());
    }
  }

  std::optional<Clock::time_point> look(Clock::time_point now) override {
    std::lock_guard lock(away_m);
    if (stopping.load(std::memory_order_acquire)) return std::nullopt;
    if (away.load(std::memory_order_seq_cst) < live.load(std::memory_order_seq_cst)) return std::nullopt;
    const Clock::time_point since{Clock::duration(all_away_since.load(std::memory_order_seq_cst))};
    if (now - since < kStallBound) return since + kStallBound;
    add_worker();
    return std::nullopt;
  }
};

namespace {

// Every live runtime by its event loop, for Runtime::owning. Leaked on purpose, like the
// named runtimes: workers may still look up while static destructors run. A forked child
// starts an empty one: the parent's runtimes have no threads there, and a parent thread may
// have held the lock when the fork happened.
struct Live {
  std::mutex m;
  std::map<const boost::asio::io_context*, Runtime::Impl*> by_context;
};
Live* live_runtimes = nullptr;
std::once_flag live_once;
void forget_live_runtimes() { live_runtimes = new Live; }
Live& live() {
  std::call_once(live_once, [] {
    live_runtimes = new Live;
    on_fork_child(&forget_live_runtimes);
  });
  return *live_runtimes;
}

void enlist(const boost::asio::io_context* ctx, Runtime::Impl* rt) {
  std::lock_guard lock(live().m);
  live().by_context[ctx] = rt;
}
void delist(const boost::asio::io_context* ctx) {
  std::lock_guard lock(live().m);
  live().by_context.erase(ctx);
}

}  // namespace

void Runtime::Impl::start_worker(bool added) {
  std::shared_ptr<Impl> me = self.lock();
  live.fetch_add(1, std::memory_order_seq_cst);
  auto body = [me] {
    name_this_thread(me->name);
    EngineThread engine(&me->ctx, true);
    tl_worker = me.get();
    struct Leave {
      ~Leave() { tl_worker = nullptr; }
    } leave;
    detail::DrivingScope driving(me->owner);
    detail::BaseSlot base;
    // Task bodies never throw into the loop (spawn catches), but a raw handler posted by
    // foreign code might; a worker must survive it.
    for (;;) {
      try {
        me->work_loop(base);
        engine.ending();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo runtime %s: handler threw: %s\n", me->name.c_str(), e.what());
      } catch (...) {
        if (caught_forced_unwind()) throw;  // the thread is being ended: let the unwinding finish it
        std::fprintf(stderr, "kelvo runtime %s: handler threw\n", me->name.c_str());
      }
    }
  };
  announce_engine_thread();
  try {
    if (added) {
      std::thread(std::move(body)).detach();
    } else {
      workers.emplace_back(std::move(body));
    }
  } catch (...) {
    engine_thread_not_started();
    live.fetch_sub(1, std::memory_order_seq_cst);
    throw;
  }
}

void Runtime::Impl::run_base_job(detail::BaseSlot& base) {
  leave_loop(false);
  struct Back {
    Impl& impl;
    ~Back() { impl.come_back(); }
  } back{*this};
  // Away from the loop, the thread is no runtime's: a guest it runs may block on one.
  detail::DrivingScope none(nullptr);
  base.run_kept();
}

void Runtime::Impl::work_loop(detail::BaseSlot& base) {
  for (;;) {
    // The wait is bounded so that a worker started for others that were away, idle since,
    // leaves once they are back.
    if (ctx.run_one_for(kPoolKeepAlive) == 0) {
      if (ctx.stopped()) {
        live.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
      if (should_leave()) return;
      continue;
    }
    for (;;) {
      if (has_job_at_base()) {
        run_base_job(base);
        if (should_leave()) return;
      }
      if (idle != Runtime::Idle::SpinFirst || !spin_for_work()) break;
    }
  }
}

// Out of work: looks for the next handler for a moment before sleeping, while that costs nobody
// anything (idle_spin.hpp); true when it ran one. Between two looks at the loop its hand is open,
// and a job posted from outside (Runtime::post) is handed straight to it. It is closed while a
// handler runs: a long one must not hold back a job that a sleeping worker would have run.
bool Runtime::Impl::spin_for_work() {
  bool open = false;
  // Closes the hand and runs what was handed meanwhile, if anything.
  auto close = [&] {
    if (!open) return false;
    open = false;
    detail::MoveOnlyJob* got = hand.exchange(nullptr, std::memory_order_acq_rel);
    if (got == &open_hand) return false;
    std::unique_ptr<detail::MoveOnlyJob> job(got);
    if (ctx.stopped()) {
      // As a job posted to a stopped loop: kept, never run.
      boost::asio::post(ctx, std::move(*job));
      return false;
    }
    (*job)();
    return true;
  };
  const bool ran = spin_while_idle(kWorkerSpin, [&] {
    if (close() || ctx.poll_one() != 0) return true;
    detail::MoveOnlyJob* closed = nullptr;
    open = hand.compare_exchange_strong(closed, &open_hand, std::memory_order_acq_rel);
    return false;
  });
  return close() || ran;
}

namespace detail {
DrivingScope::DrivingScope(Runtime* rt) noexcept : previous_(tl_driving) { tl_driving = rt; }
DrivingScope::~DrivingScope() { tl_driving = previous_; }

BaseSlot::BaseSlot() noexcept : previous_(tl_base) { tl_base = this; }
BaseSlot::~BaseSlot() { tl_base = previous_; }

void BaseSlot::run_kept() {
  while (job_) {
    MoveOnlyJob job = std::move(job_);
    job_ = MoveOnlyJob();
    run_reported(job, "job kept for the base");
  }
}
}  // namespace detail

bool run_at_base(detail::MoveOnlyJob& job) {
  detail::BaseSlot* base = tl_base;
  if (base == nullptr || base->job_) return false;
  base->job_ = std::move(job);
  return true;
}

bool has_job_at_base() noexcept { return tl_base != nullptr && static_cast<bool>(tl_base->job_); }

BlockingWait::BlockingWait(bool replace_now) {
  // What this thread holds for others (the lane, a loop's queued starts, its handler's call
  // batch, an inline scope's deferred steps) would wait as long as the wait.
  hand_off_held_work();
  if (tl_worker == nullptr) {
    quiet_.emplace();
    return;
  }
  Runtime::Impl& impl = *tl_worker;
  // A worker inside a handler leaves the loop now; one at its base has left it already, and
  // a wait for a task there calls for another worker at once all the same when none is left.
  if (tl_driving == impl.owner) {
    rt_ = impl.self.lock();
    impl.leave_loop(replace_now);
  } else if (replace_now) {
    impl.replace_if_all_away();
  }
  // Quiet only now: starting a worker allocates.
  quiet_.emplace();
}

BlockingWait::~BlockingWait() {
  quiet_.reset();  // coming back takes locks of ours
  if (rt_) rt_->come_back();
}

Runtime::Runtime(std::string name, unsigned threads, Idle idle)
    : name_(std::move(name)), threads_(threads == 0 ? 1 : threads),
      impl_(std::make_shared<Impl>(this, name_, threads_, idle)) {
  impl_->self = impl_;
  StallWatch::prepare();
  enlist(&impl_->ctx, impl_.get());
  impl_->work.emplace(impl_->ctx.get_executor());
  impl_->workers.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) impl_->start_worker(false);
}

Runtime::Runtime(std::string name, SingleThreaded)
    : name_(std::move(name)), threads_(0), impl_(std::make_shared<Impl>(this, name_, 0, Idle::Sleep)) {
  impl_->self = impl_;
  enlist(&impl_->ctx, impl_.get());
}

Runtime::~Runtime() {
  delist(&impl_->ctx);
  impl_->stopping.store(true, std::memory_order_release);
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // destroyed from one of its own tasks: cannot join itself
    else if (t.joinable())
      t.join();
  }
}

namespace {

// The process-wide runtimes. Leaked on purpose: worker threads may still run handlers while
// static destructors run. A forked child sets them aside (their threads are gone there, and
// their locks may be held) and starts new ones on first use.
struct NamedRuntimes {
  std::mutex mutex;
  std::map<std::string, Runtime*, std::less<>> runtimes;
};
NamedRuntimes* named_runtimes = nullptr;
std::once_flag named_once;

void forget_named_runtimes() { named_runtimes = new NamedRuntimes; }

NamedRuntimes& named() {
  std::call_once(named_once, [] {
    named_runtimes = new NamedRuntimes;
    on_fork_child(&forget_named_runtimes);
  });
  return *named_runtimes;
}

}  // namespace

Runtime& Runtime::named(std::string_view name, unsigned threads, Idle idle) {
  NamedRuntimes& all = kelvo::runtime::named();
  std::lock_guard lock(all.mutex);
  if (auto it = all.runtimes.find(name); it != all.runtimes.end()) return *it->second;
  if (threads == 0) threads = processors_for_this_process();
  try {
    auto* rt = new Runtime(std::string(name), threads, idle);
    all.runtimes.emplace(std::string(name), rt);
    return *rt;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: failed to start runtime %.*s: %s\n", static_cast<int>(name.size()),
                 name.data(), e.what());
    std::abort();
  }
}

std::unique_ptr<Runtime> Runtime::single_threaded(std::string name) {
  return std::unique_ptr<Runtime>(new Runtime(std::move(name), SingleThreaded{}));
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

void Runtime::post(detail::MoveOnlyJob job) {
  Impl& impl = *impl_;
  if (impl.hand.load(std::memory_order_relaxed) == &open_hand) {
    auto handed = std::make_unique<detail::MoveOnlyJob>(std::move(job));
    detail::MoveOnlyJob* open = &open_hand;
    if (impl.hand.compare_exchange_strong(open, handed.get(), std::memory_order_acq_rel)) {
      handed.release();
      return;
    }
    job = std::move(*handed);
  }
  boost::asio::post(impl.ctx, std::move(job));
}
boost::asio::io_context& Runtime::context() noexcept { return impl_->ctx; }
unsigned Runtime::live_workers() const noexcept { return impl_->live.load(std::memory_order_acquire); }
bool Runtime::on_runtime_thread() const noexcept { return tl_driving == this; }
Runtime* Runtime::current() noexcept { return tl_driving; }

Runtime* Runtime::owning(const boost::asio::any_io_executor& ex) noexcept {
  const auto base = detail::base_executor(ex);
  const auto* loop = base.target<boost::asio::io_context::executor_type>();
  if (loop == nullptr) return nullptr;
  std::lock_guard lock(live().m);
  auto it = live().by_context.find(&loop->context());
  return it == live().by_context.end() ? nullptr : it->second->owner;
}

}  // namespace kelvo::runtime
