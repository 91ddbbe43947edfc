#pragma once
// The handle of a spawned task. Dropping it detaches the task, which keeps running; abort()
// cancels it at its current wait; join() waits for its outcome.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/error.hpp"
#include "runtime/locals_executor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

template <class T>
class JoinHandle;

namespace detail {

std::uint64_t next_task_id() noexcept;

template <class T>
struct JoinState {
  JoinState(std::uint64_t task_id, boost::asio::any_io_executor ex) : id(task_id), executor(std::move(ex)) {}

  const std::uint64_t id;
  // The task's own (serialising) executor: cancellation is emitted there, never concurrently
  // with the task's own steps.
  const boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};

  std::mutex m;
  bool done = false;
  bool taken = false;
  std::optional<JoinResult<T>> outcome;
  WaitList<Wake> waiters;

  void finish(JoinResult<T> r) {
    std::vector<std::shared_ptr<Waiter<Wake>>> wake;
    {
      std::lock_guard lock(m);
      if (done) return;
      done = true;
      outcome.emplace(std::move(r));
      wake = waiters.take_all();
    }
    AdoptWokenTasks adopt(id);
    wake_all(wake, [] { return Wake{}; });
  }

  // A task whose abort was requested before it finished counts as cancelled, however its
  // body ended: it did not run to completion undisturbed.
  JoinResult<T> ended(JoinResult<T> r) const {
    if (abort_requested.load()) return failed<JoinResult<T>>(JoinError(runtime_errc::cancelled, id));
    return r;
  }

  // Outcomes are built here rather than in the task's coroutine frame.
  template <class... V>
  void finish_value(V&&... v) {
    finish(ended(JoinResult<T>(boost::system::in_place_value, std::forward<V>(v)...)));
  }
  void finish_exception(std::exception_ptr e) { finish(failed<JoinResult<T>>(failure(std::move(e)))); }
  void finish_cancelled() { finish(failed<JoinResult<T>>(JoinError(runtime_errc::cancelled, id))); }

  JoinError failure(std::exception_ptr e) const {
    if (abort_requested.load()) return JoinError(runtime_errc::cancelled, id);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return JoinError(runtime_errc::panicked, id, ex.what());
    } catch (...) {
      return JoinError(runtime_errc::panicked, id, "unknown exception");
    }
  }
};

// Ends the task as cancelled if its frame is destroyed before it finished (its runtime was
// torn down), so that joiners never wait forever.
template <class T>
struct FinishGuard {
  std::shared_ptr<JoinState<T>> st;
  ~FinishGuard() {
    if (st) st->finish_cancelled();
  }
};

template <class T>
Task<void> run_task(std::shared_ptr<JoinState<T>> st, Task<T> body) {
  FinishGuard<T> guard{st};
  // Aborted before its first step: the body never begins. Its frame (and what its arguments
  // own, such as a channel end) goes before the task counts as finished, so a joiner sees it
  // released.
  if (st->abort_requested.load()) {
    { Task<T> dropped = std::move(body); }
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->finish_value();
    } else {
      T value = co_await std::move(body);
      st->finish_value(std::move(value));
    }
  } catch (...) {
    st->finish_exception(std::current_exception());
  }
}

template <class T>
JoinHandle<T> make_join_handle(std::shared_ptr<JoinState<T>> st);

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() = default;  // detaches

  bool valid() const noexcept { return st_ != nullptr; }
  std::uint64_t id() const noexcept { return st_ ? st_->id : 0; }

  bool is_finished() const {
    if (!st_) return false;
    std::lock_guard lock(st_->m);
    return st_->done;
  }

  // Requests cancellation: the task's pending wait fails with operation_aborted and the task
  // unwinds from there. A task that has already finished keeps its outcome.
  void abort() const {
    if (!st_) return;
    st_->abort_requested.store(true);
    {
      std::lock_guard lock(st_->m);
      if (st_->done) return;
    }
    boost::asio::post(st_->executor, [st = st_] { st->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  // Lets the task run on without a handle.
  void detach() noexcept { st_.reset(); }

  // The task's value, or how it ended without one. Cancelling the join itself gives
  // operation_aborted and leaves the task (and this handle) as they were.
  Task<JoinResult<T>> join() {
    auto st = st_;
    if (!st) co_return failed<JoinResult<T>>(JoinError(runtime_errc::no_task, 0));
    for (;;) {
      {
        std::lock_guard lock(st->m);
        if (st->done) co_return take(*st);
      }
      detail::Wake w = co_await detail::park<detail::Wake>(
          st, st->m, st->waiters, [s = st.get()]() -> std::optional<detail::Wake> {
            if (s->done) return detail::Wake{};
            return std::nullopt;
          });
      if (w.ec) co_return failed<JoinResult<T>>(JoinError(w.ec, st->id));
    }
  }

  // Waits on a plain thread for at most `timeout` for the task to end (its outcome stays for a
  // join); true once it has. Not refused anywhere: the caller decides what it may block.
  template <class Duration>
  bool wait_blocking_for(Duration timeout) const {
    auto st = st_;
    if (!st) return true;
    auto w = std::make_shared<detail::BlockingWaiter<detail::Wake>>();
    {
      std::lock_guard lock(st->m);
      if (st->done) return true;
      st->waiters.push_back(w);
    }
    if (w->wait_for(timeout)) return true;
    std::lock_guard lock(st->m);
    (void)st->waiters.remove(w.get());  // unless the finish took it meanwhile
    return st->done;
  }

  // Waits on a plain thread; refused on a thread that drives a runtime.
  JoinResult<T> join_blocking() {
    if (Runtime::current() != nullptr) return failed<JoinResult<T>>(JoinError(runtime_errc::blocking_on_runtime_thread, 0));
    return join_blocking_unchecked();
  }

 private:
  template <class U>
  friend JoinHandle<U> detail::make_join_handle(std::shared_ptr<detail::JoinState<U>>);
  template <class U>
  friend JoinResult<U> block_on(Runtime&, Task<U>);

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  static JoinResult<T> take(detail::JoinState<T>& st) {
    if (st.taken) return failed<JoinResult<T>>(JoinError(runtime_errc::already_joined, st.id));
    st.taken = true;
    return std::move(*st.outcome);
  }

  JoinResult<T> join_blocking_unchecked() {
    auto st = st_;
    if (!st) return failed<JoinResult<T>>(JoinError(runtime_errc::no_task, 0));
    detail::park_blocking<detail::Wake>(st->m, st->waiters, [s = st.get()]() -> std::optional<detail::Wake> {
      if (s->done) return detail::Wake{};
      return std::nullopt;
    });
    std::lock_guard lock(st->m);
    return take(*st);
  }

  std::shared_ptr<detail::JoinState<T>> st_;
};

namespace detail {
template <class T>
JoinHandle<T> make_join_handle(std::shared_ptr<JoinState<T>> st) {
  return JoinHandle<T>(std::move(st));
}
}  // namespace detail

// The tasks one operation started for itself: those still running when the group goes (the
// operation returned early on a failure, or was cancelled and unwound) are aborted, so that
// nothing it started is left running for nobody.
template <class T>
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) noexcept = delete;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    for (auto& h : handles_) {
      if (!h.is_finished()) h.abort();
    }
  }

  void reserve(std::size_t n) { handles_.reserve(n); }
  void push_back(JoinHandle<T> h) { handles_.push_back(std::move(h)); }
  std::size_t size() const noexcept { return handles_.size(); }
  JoinHandle<T>& operator[](std::size_t i) { return handles_[i]; }
  auto begin() { return handles_.begin(); }
  auto end() { return handles_.end(); }

 private:
  std::vector<JoinHandle<T>> handles_;
};

// Awaits every handle in the listed order and collects the outcomes in that order.
template <class T>
Task<std::vector<JoinResult<T>>> join_all(std::vector<JoinHandle<T>> handles) {
  std::vector<JoinResult<T>> out;
  out.reserve(handles.size());
  for (auto& h : handles) out.push_back(co_await h.join());
  co_return out;
}

}  // namespace kelvo::runtime
