#include "runtime/runtime.hpp"

#include <pthread.h>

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

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_thread_info.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#include "core/forced_unwind.hpp"
#include "runtime/detail/followups.hpp"
#include "runtime/fork.hpp"
#include "runtime/spawn.hpp"
#include "runtime/spin.hpp"

namespace kelvo::runtime {
namespace {

thread_local Runtime* tl_driving = nullptr;

// Every live runtime by its event loop, for Runtime::owning. Leaked on purpose, like the
// named runtimes: workers may still look up while static destructors run. A forked child
// starts an empty one: the parent's runtimes have no threads there, and a parent thread may
// have held the lock when the fork happened.
struct Live {
  std::mutex m;
  std::map<const boost::asio::io_context*, Runtime*> by_context;
};
Live* live_runtimes = nullptr;
std::once_flag live_once;
void forget_live_runtimes() { live_runtimes = new Live; }
void hold_workers_for_fork();
void release_workers_after_fork();
void forget_fork_hold();
Live& live() {
  std::call_once(live_once, [] {
    live_runtimes = new Live;
    on_fork_child(&forget_live_runtimes);
    on_fork_prepare(&hold_workers_for_fork);
    on_fork_parent(&release_workers_after_fork);
    on_fork_child(&forget_fork_hold);
  });
  return *live_runtimes;
}

// Forking at a quiet point. A worker that has just finished a task is still freeing what it
// held when its caller, woken already, may fork; a worker caught inside a lock that has no
// fork handler (a sanitizer's allocator, a library's own) leaves it locked for ever in the
// child, and the child's first thread start or allocation then hangs. So before a fork every
// worker of every runtime is asked to wait in a handler of its own, and the fork waits, with a
// bound, until they all do; the parent lets them go once fork() has returned. A worker busy
// past the bound (it should not be: tasks do not block) is left where it is.

struct ForkHold {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t released = 0;  // forks the parent has come back from
  std::size_t arrived = 0;     // workers waiting in the current fork's handler
};
ForkHold* fork_hold_state = new ForkHold;  // replaced in a forked child; never freed

void hold_workers_for_fork() {
  ForkHold& hold = *fork_hold_state;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(hold.m);
    epoch = hold.released;
    hold.arrived = 0;
  }
  std::size_t expected = 0;
  {
    std::lock_guard lock(live_runtimes->m);
    for (auto& [ctx, rt] : live_runtimes->by_context) {
      if (rt->is_single_threaded()) continue;
      // The forking thread may be a worker itself: it cannot wait in a handler too.
      const unsigned others = rt->worker_threads() - (rt->on_runtime_thread() ? 1 : 0);
      for (unsigned i = 0; i < others; ++i) {
        boost::asio::post(rt->context(), [&hold, epoch] {
          std::unique_lock lock(hold.m);
          if (hold.released != epoch) return;  // came too late: that fork is over
          ++hold.arrived;
          hold.cv.notify_all();
          hold.cv.wait(lock, [&] { return hold.released != epoch; });
        });
      }
      expected += others;
    }
  }
  std::unique_lock lock(hold.m);
  hold.cv.wait_for(lock, kForkQuietBound, [&] { return hold.arrived >= expected; });
}

void release_workers_after_fork() {
  ForkHold& hold = *fork_hold_state;
  std::lock_guard lock(hold.m);
  ++hold.released;
  hold.cv.notify_all();
}

// A worker may have held the lock between arriving and waiting when the fork happened.
void forget_fork_hold() { fork_hold_state = new ForkHold; }
void enlist(const boost::asio::io_context* ctx, Runtime* rt) {
  std::lock_guard lock(live().m);
  live().by_context[ctx] = rt;
}
void delist(const boost::asio::io_context* ctx) {
  std::lock_guard lock(live().m);
  live().by_context.erase(ctx);
}

// Runs work of a looking worker between two handlers of its event loop as if it were one of
// them: the library's loop counts this thread as running inside it, so what the work
// dispatches to the loop runs at once, and what it defers (a continuation) goes to this
// thread's private queue, run here before the scope ends, instead of to the shared queue,
// where it would cost a worker woken for it. This leans on the loop's scheduler as this
// library version builds it (the same private queue and work count its own handlers use).
#if BOOST_VERSION >= 107400 && BOOST_VERSION < 109000
class InLoop {
 public:
  explicit InLoop(boost::asio::io_context& ctx)
      : sched_(boost::asio::use_service<boost::asio::detail::scheduler>(ctx)),
        previous_followups_(detail::tl_followups) {
    info_.private_outstanding_work = 0;
    in_stack_.emplace(static_cast<boost::asio::detail::thread_context*>(&sched_), info_);
    detail::tl_followups = nullptr;  // deferred straight to the private queue meanwhile
  }
  ~InLoop() {
    // Left over only when a completion ended the thread (a forced unwind): the rest goes to
    // the shared queue, with the work it stands for counted there.
    in_stack_.reset();  // off the loop first, or a single-threaded loop would queue them here again
    long rest = info_.private_outstanding_work - completed_;
    for (long i = 0; i < rest; ++i) sched_.work_started();
    for (long i = 0; i > rest; --i) sched_.work_finished();
    info_.private_outstanding_work = 0;
    if (!info_.private_op_queue.empty()) sched_.post_deferred_completions(info_.private_op_queue);
    detail::tl_followups = previous_followups_;
  }
  InLoop(const InLoop&) = delete;
  InLoop& operator=(const InLoop&) = delete;

  // Runs what was deferred here, and what that defers, until nothing is left.
  void run_deferred() {
    while (!info_.private_op_queue.empty()) {
      boost::asio::detail::scheduler_operation* op = info_.private_op_queue.front();
      info_.private_op_queue.pop();
      ++completed_;
      op->complete(&sched_, boost::system::error_code(), 0);
      info_.rethrow_pending_exception();
    }
    info_.private_outstanding_work -= completed_;
    completed_ = 0;
  }

 private:
  boost::asio::detail::scheduler& sched_;
  std::vector<detail::MoveOnlyJob>* previous_followups_;
  boost::asio::detail::scheduler_thread_info info_;
  std::optional<boost::asio::detail::call_stack<boost::asio::detail::thread_context,
                                                boost::asio::detail::thread_info_base>::context>
      in_stack_;
  long completed_ = 0;
};
#else
// Another library version: the work runs plainly, and what it defers takes the shared queue.
class InLoop {
 public:
  explicit InLoop(boost::asio::io_context&) : previous_followups_(detail::tl_followups) { detail::tl_followups = nullptr; }
  ~InLoop() { detail::tl_followups = previous_followups_; }
  InLoop(const InLoop&) = delete;
  InLoop& operator=(const InLoop&) = delete;
  void run_deferred() {}

 private:
  std::vector<detail::MoveOnlyJob>* previous_followups_;
};
#endif

// As a handler that throws: reported, and the worker goes on with the rest.
template <class F>
void run_reported(F&& f, const char* what) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo runtime: %s threw: %s\n", what, e.what());
  } catch (...) {
    if (caught_forced_unwind()) throw;
    std::fprintf(stderr, "kelvo runtime: %s threw\n", what);
  }
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes plus the terminator.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned threads) : ctx(static_cast<int>(threads == 0 ? 1 : threads)) {}
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::chrono::microseconds idle_spin{0};
  // One idle worker at most looks for work. Set and cleared with sequential consistency:
  // together with `lane_has` it makes sure a job handed over is never left unseen (hand_over).
  std::atomic<bool> spinning{false};
  // Jobs handed straight to the worker that looks for work (hand_over), bypassing the event
  // loop's queue, whose every post wakes a sleeping worker.
  std::mutex lane_m;
  std::vector<detail::MoveOnlyJob> lane;
  std::atomic<bool> lane_has{false};
  // Threads that wait, for a bounded time, for work of this runtime to end (LookingOn): the
  // worker that looks for hand-overs keeps looking meanwhile, since the waiter hands over its
  // next job as soon as the wait ends.
  std::atomic<int> lookers{0};

  void drain_lane() {
    std::vector<detail::MoveOnlyJob> jobs;
    {
      std::lock_guard lock(lane_m);
      jobs.swap(lane);
      lane_has.store(false, std::memory_order_seq_cst);
    }
    InLoop in_loop(ctx);
    for (auto& job : jobs) {
      run_reported(job, "handed-over job");
      run_reported([&] { in_loop.run_deferred(); }, "handler");
    }
  }

  // The continuations the last handler kept for this thread (detail::defer_here), run here
  // before the worker looks for hand-overs.
  void run_followups(std::vector<detail::MoveOnlyJob>& followups) {
    if (followups.empty()) return;
    // Inside the scope nothing joins the list: what these defer goes to the private queue.
    std::vector<detail::MoveOnlyJob> batch;
    batch.swap(followups);
    InLoop in_loop(ctx);
    for (auto& job : batch) {
      run_reported(job, "handler");
      run_reported([&] { in_loop.run_deferred(); }, "handler");
    }
  }

  // Runs handlers until the loop stops. With an idle spin, a worker that ran one looks for a
  // job handed over (hand_over) for a bounded time before it sleeps again, unless another
  // worker already does. It runs what it finds with its flag cleared, so that while a job
  // blocks, later hand-overs go to the event loop's queue instead of waiting behind it.
  void work_loop() {
    if (idle_spin.count() == 0) {
      ctx.run();
      return;
    }
    // Kept across a restart of the loop after a handler threw: what it kept must still run.
    static thread_local std::vector<detail::MoveOnlyJob> followups;
    detail::tl_followups = &followups;
    struct Unset {
      ~Unset() { detail::tl_followups = nullptr; }
    } unset;
    for (;;) {
      run_followups(followups);
      if (ctx.run_one() == 0) break;
      run_followups(followups);
      look_for_hand_overs();
    }
  }

  void look_for_hand_overs() {
    for (;;) {
      if (spinning.exchange(true, std::memory_order_seq_cst)) return;
      auto until = std::chrono::steady_clock::now() + idle_spin;
      while (!lane_has.load(std::memory_order_acquire) && !ctx.stopped()) {
        spin_pause();
        const auto now = std::chrono::steady_clock::now();
        if (lookers.load(std::memory_order_relaxed) > 0) {
          until = now + idle_spin;
        } else if (now >= until) {
          break;
        }
      }
      spinning.store(false, std::memory_order_seq_cst);
      // Cleared first, looked at next: a job handed over meanwhile is taken here.
      if (!lane_has.load(std::memory_order_seq_cst)) return;
      drain_lane();
    }
  }
};

namespace detail {
DrivingScope::DrivingScope(Runtime* rt) noexcept : previous_(tl_driving) { tl_driving = rt; }
DrivingScope::~DrivingScope() { tl_driving = previous_; }
}  // namespace detail

Runtime::Runtime(std::string name, unsigned threads, std::chrono::microseconds idle_spin)
    : name_(std::move(name)), threads_(threads == 0 ? 1 : threads), impl_(std::make_unique<Impl>(threads_)) {
  impl_->idle_spin = idle_spin;
  enlist(&impl_->ctx, this);
  impl_->work.emplace(impl_->ctx.get_executor());
  impl_->workers.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) {
    impl_->workers.emplace_back([this] {
      name_this_thread(name_);
      detail::DrivingScope driving(this);
      // Task bodies never throw into the loop (spawn catches), but a raw handler posted by
      // foreign code might; a worker must survive it.
      for (;;) {
        try {
          impl_->work_loop();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "kelvo runtime %s: handler threw: %s\n", name_.c_str(), e.what());
        } catch (...) {
          if (caught_forced_unwind()) throw;  // the thread is being ended: let the unwinding finish it
          std::fprintf(stderr, "kelvo runtime %s: handler threw\n", name_.c_str());
        }
      }
    });
  }
}

Runtime::Runtime(std::string name, SingleThreaded)
    : name_(std::move(name)), threads_(0), impl_(std::make_unique<Impl>(1)) {
  enlist(&impl_->ctx, this);
}

Runtime::~Runtime() {
  delist(&impl_->ctx);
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

Runtime& Runtime::named(std::string_view name, unsigned threads, std::chrono::microseconds idle_spin) {
  NamedRuntimes& all = kelvo::runtime::named();
  std::lock_guard lock(all.mutex);
  if (auto it = all.runtimes.find(name); it != all.runtimes.end()) return *it->second;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    auto* rt = new Runtime(std::string(name), threads, idle_spin);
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

Runtime::LookingOn::LookingOn(Runtime& rt) noexcept : impl_(rt.impl_.get()) {
  impl_->lookers.fetch_add(1, std::memory_order_relaxed);
}

Runtime::LookingOn::~LookingOn() { impl_->lookers.fetch_sub(1, std::memory_order_relaxed); }

bool Runtime::hand_over(detail::MoveOnlyJob job) {
  Impl& impl = *impl_;
  if (impl.idle_spin.count() == 0 || !impl.spinning.load(std::memory_order_seq_cst)) {
    boost::asio::post(impl.ctx, std::move(job));
    return false;
  }
  {
    std::lock_guard lock(impl.lane_m);
    impl.lane.push_back(std::move(job));
    impl.lane_has.store(true, std::memory_order_seq_cst);
  }
  // The spinner clears its flag before its last look at the lane: seen still set here, it has
  // not had that look yet. Seen clear, it may have missed the job: a posted drain takes it.
  if (impl.spinning.load(std::memory_order_seq_cst)) return true;
  boost::asio::post(impl.ctx, [&impl] { impl.drain_lane(); });
  return false;
}
boost::asio::io_context& Runtime::context() noexcept { return impl_->ctx; }
bool Runtime::on_runtime_thread() const noexcept { return tl_driving == this; }
Runtime* Runtime::current() noexcept { return tl_driving; }

Runtime* Runtime::owning(const boost::asio::any_io_executor& ex) noexcept {
  const auto base = detail::base_executor(ex);
  const auto* loop = base.target<boost::asio::io_context::executor_type>();
  if (loop == nullptr) return nullptr;
  std::lock_guard lock(live().m);
  auto it = live().by_context.find(&loop->context());
  return it == live().by_context.end() ? nullptr : it->second;
}

}  // namespace kelvo::runtime
