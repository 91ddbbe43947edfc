#pragma once
// An executor that carries a task's local values and installs them on the running thread
// around every function it executes. A task's coroutine resumes through its executor after
// every wait (timer, channel, socket), so the values are visible at any depth of the task on
// whichever worker thread it resumes; tasks spawned from `co_await this_coro::executor` find
// them on the executor and inherit them.
//
// The executor also names the task it belongs to (0: none). A thread that is about to run a
// step of that task anyway (the one that starts it, or the one whose work the task was
// waiting for) may declare so with InlineTaskScope: while the scope lasts, the steps of that
// one task that are handed to the executor without the never-blocking property run at once
// on that thread instead of waking a worker; the ones posted (never-blocking) are deferred and
// run on that thread when the scope ends, for a bounded number of rounds (what they post for
// the task is deferred to the next round); what is posted in the last round goes through the
// inner executor. Every other task goes through the inner executor as usual.
#include <cstdint>
#include <memory>
#include <deque>
#include <type_traits>
#include <vector>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "runtime/crossing_bounds.hpp"
#include "runtime/detail/move_only_job.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::runtime {

namespace detail {

// A step deferred to the end of an inline scope, with the executor it was handed to: a thread about
// to block posts it there instead (held_work.hpp).
struct DeferredStep {
  boost::asio::any_io_executor ex;
  MoveOnlyJob job;
};
using DeferredSteps = std::deque<DeferredStep>;

// The steps of the inline scopes this thread is inside, innermost first, for a hand-off.
struct HeldSteps {
  DeferredSteps* steps;
  HeldSteps* outer;
};
inline thread_local HeldSteps* tl_held_steps = nullptr;

// Posts every step the inline scopes of this thread deferred to its executor (held_work.hpp).
void hand_off_deferred_steps();

inline thread_local std::uint64_t tl_inline_task = 0;
inline thread_local DeferredSteps* tl_deferred = nullptr;
// How many inline scopes this thread is inside, their deferred steps included.
inline thread_local unsigned tl_inline_depth = 0;
// Set while the inline task wakes the tasks that wait for its end (AdoptWokenTasks).
inline thread_local bool tl_adopting = false;

}  // namespace detail

// While the task of this thread's inline scope ends: the steps it posts for the tasks waiting
// on it (their joins) are deferred, as the inline task's own posted steps are, and run on this
// thread when the scope ends, instead of waking a worker for each. A thread that finishes a
// task's last step (a guest pool thread whose call the task awaited) thus carries on with the
// task that joined it. Outside such a scope it does nothing.
class AdoptWokenTasks {
 public:
  explicit AdoptWokenTasks(std::uint64_t ending_task) noexcept
      : active_(ending_task != 0 && ending_task == detail::tl_inline_task && detail::tl_deferred != nullptr &&
                !detail::tl_adopting) {
    if (active_) detail::tl_adopting = true;
  }
  ~AdoptWokenTasks() {
    if (active_) detail::tl_adopting = false;
  }
  AdoptWokenTasks(const AdoptWokenTasks&) = delete;
  AdoptWokenTasks& operator=(const AdoptWokenTasks&) = delete;

 private:
  bool active_;
};

// Lets the steps of task `task` run on this thread while the scope lasts (see above).
class InlineTaskScope {
 public:
  explicit InlineTaskScope(std::uint64_t task) noexcept
      : previous_(detail::tl_inline_task), previous_deferred_(detail::tl_deferred),
        held_{&deferred_, detail::tl_held_steps} {
    detail::tl_inline_task = task;
    detail::tl_deferred = &deferred_;
    detail::tl_held_steps = &held_;
    ++detail::tl_inline_depth;
  }
  // Runs the deferred steps, which may let go of what a guest left with the task: a thread the
  // interpreter ends meanwhile unwinds through here, so this is not noexcept. While they run,
  // the steps they post for the same task (the task's strand handing itself on, when another
  // thread finished something for it meanwhile) are deferred again, for a few rounds: running
  // them here spares a worker's wake-up, and the bound keeps a task that posts itself on for
  // ever from holding this thread. Each step is taken out only as it runs, so that the ones
  // still deferred can be handed on while one of them blocks.
  ~InlineTaskScope() noexcept(false) {
    struct Restore {
      InlineTaskScope& scope;
      ~Restore() {
        detail::tl_held_steps = scope.held_.outer;
        --detail::tl_inline_depth;
      }
    } restore{*this};
    for (int round = 1; !deferred_.empty() && round < kCarryOnRounds; ++round) run_round();
    detail::tl_inline_task = previous_;
    detail::tl_deferred = previous_deferred_;
    while (!deferred_.empty()) run_round();
  }
  InlineTaskScope(const InlineTaskScope&) = delete;
  InlineTaskScope& operator=(const InlineTaskScope&) = delete;

 private:
  // The steps deferred so far; what they defer in turn waits for the next round.
  void run_round() {
    for (std::size_t n = deferred_.size(); n > 0 && !deferred_.empty(); --n) {
      detail::MoveOnlyJob job = std::move(deferred_.front().job);
      deferred_.pop_front();
      job();
    }
  }
  std::uint64_t previous_;
  detail::DeferredSteps* previous_deferred_;
  detail::DeferredSteps deferred_;
  detail::HeldSteps held_;
};

// True while this thread may be running a task's steps outside a runtime worker (inside an
// inline scope, or the steps it deferred): code that must never run inside task steps checks it
// together with Runtime::current().
inline bool in_inline_task_steps() noexcept { return detail::tl_inline_depth != 0; }

class LocalsExecutor {
 public:
  using inner_executor_type = boost::asio::any_io_executor;

  LocalsExecutor() = default;
  LocalsExecutor(inner_executor_type inner, TaskLocals locals, std::uint64_t task = 0)
      : inner_(std::move(inner)), locals_(std::move(locals)), task_(task) {}

  const inner_executor_type& get_inner_executor() const noexcept { return inner_; }
  const TaskLocals& locals() const noexcept { return locals_; }
  std::uint64_t task() const noexcept { return task_; }

  template <class Property>
  auto query(const Property& p) const
      -> std::enable_if_t<boost::asio::can_query<const inner_executor_type&, Property>::value,
                          typename boost::asio::query_result<const inner_executor_type&,
                                                             Property>::type> {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<boost::asio::can_require<const inner_executor_type&, Property>::value,
                          LocalsExecutor> {
    return LocalsExecutor(boost::asio::require(inner_, p), locals_, task_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<boost::asio::can_prefer<const inner_executor_type&, Property>::value,
                          LocalsExecutor> {
    return LocalsExecutor(boost::asio::prefer(inner_, p), locals_, task_);
  }

  boost::asio::execution_context& context() const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context_as<boost::asio::execution_context&>);
  }

  template <class Function>
  void execute(Function&& f) const {
    if (task_ != 0 && task_ == detail::tl_inline_task) {
      std::decay_t<Function> fn(std::forward<Function>(f));
      if (boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never) {
        LocalsScope scope(locals_);
        std::move(fn)();
      } else {
        defer(std::move(fn));
      }
      return;
    }
    if (detail::tl_adopting &&
        boost::asio::query(inner_, boost::asio::execution::blocking) == boost::asio::execution::blocking.never) {
      defer(std::decay_t<Function>(std::forward<Function>(f)));
      return;
    }
    inner_.execute([locals = locals_, f = std::forward<Function>(f)]() mutable {
      LocalsScope scope(std::move(locals));
      std::move(f)();
    });
  }

  friend bool operator==(const LocalsExecutor& a, const LocalsExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.locals_ == b.locals_ && a.task_ == b.task_;
  }
  friend bool operator!=(const LocalsExecutor& a, const LocalsExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // Deferred to the end of this thread's inline scope.
  template <class Fn>
  void defer(Fn fn) const {
    detail::tl_deferred->push_back(detail::DeferredStep{inner_, detail::MoveOnlyJob([locals = locals_, fn = std::move(fn)]() mutable {
                                                          LocalsScope scope(std::move(locals));
                                                          std::move(fn)();
                                                        })});
  }

  inner_executor_type inner_;
  TaskLocals locals_;
  std::uint64_t task_ = 0;
};

}  // namespace kelvo::runtime
