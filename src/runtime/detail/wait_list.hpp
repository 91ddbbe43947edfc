#pragma once
// Parking for the kit's channels, locks and join handles. A waiter sits in its owner's list,
// guarded by the owner's mutex, and is completed exactly once by whoever unlinks it under that
// mutex: a producer that wakes it, or the cancellation of the waiting operation. Coroutine
// waiters resume through their own executor (never inline in the waker); plain-thread waiters
// sleep on a condition variable.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/task.hpp"

namespace kelvo::runtime::detail {

// What a plain wake delivers: success, or the reason the wait ended without one.
struct Wake {
  Wake() = default;
  Wake(boost::system::error_code e) : ec(e) {}  // NOLINT: an aborted wait is built from its code
  boost::system::error_code ec;
};

template <class R>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called once, never with the owner's mutex held.
  virtual void wake(R r) = 0;

 private:
  template <class>
  friend class WaitList;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  std::shared_ptr<Waiter> self_;  // the list's reference while linked
};

// An intrusive FIFO of waiters; every member is used under the owner's mutex.
template <class R>
class WaitList {
 public:
  using Ptr = std::shared_ptr<Waiter<R>>;
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    while (head_) pop_front();
  }

  bool empty() const noexcept { return head_ == nullptr; }

  void push_back(Ptr w) {
    Waiter<R>* raw = w.get();
    raw->self_ = std::move(w);
    raw->prev_ = tail_;
    raw->next_ = nullptr;
    if (tail_) tail_->next_ = raw; else head_ = raw;
    tail_ = raw;
  }

  Ptr pop_front() {
    if (!head_) return nullptr;
    Waiter<R>* raw = head_;
    unlink(raw);
    return std::move(raw->self_);
  }

  // Unlinks `w` if it is still queued; false when someone else already took it.
  Ptr remove(Waiter<R>* w) {
    if (!w->self_) return nullptr;
    unlink(w);
    return std::move(w->self_);
  }

  // Unlinks every waiter, in order; wake them once the lock is released.
  std::vector<Ptr> take_all() {
    std::vector<Ptr> out;
    while (head_) out.push_back(pop_front());
    return out;
  }

 private:
  void unlink(Waiter<R>* w) {
    if (w->prev_) w->prev_->next_ = w->next_; else head_ = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_; else tail_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
  }

  Waiter<R>* head_ = nullptr;
  Waiter<R>* tail_ = nullptr;
};

// Wakes waiters taken out from under the lock.
template <class R, class Make>
void wake_all(std::vector<std::shared_ptr<Waiter<R>>>& taken, Make make) {
  for (auto& w : taken) w->wake(make());
  taken.clear();
}

// Set by WakeHere while its scope lasts on this thread.
inline thread_local bool tl_wake_here = false;

// While one lasts inside a handler of a runtime worker, the coroutine waiters it wakes resume
// on this thread right after the handler (asio's defer: a continuation of this handler) instead
// of on another worker woken for them. Only for a step that goes on to wait itself soon after,
// blocking on nothing in between: a waker that blocked would keep the woken waiter from running
// at all. Elsewhere a continuation is posted like any handler. The scope never spans a co_await.
class WakeHere {
 public:
  WakeHere() noexcept : previous_(tl_wake_here) { tl_wake_here = true; }
  ~WakeHere() { tl_wake_here = previous_; }
  WakeHere(const WakeHere&) = delete;
  WakeHere& operator=(const WakeHere&) = delete;

 private:
  bool previous_;
};

template <class R, class Handler>
void post_completion(Handler&& handler, R r) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto resume = [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
  if (tl_wake_here) {
    boost::asio::defer(ex, std::move(resume));
  } else {
    boost::asio::post(ex, std::move(resume));
  }
}

template <class R, class Handler>
class AsyncWaiter final : public Waiter<R> {
 public:
  explicit AsyncWaiter(Handler h) : handler_(std::move(h)) {}
  void wake(R r) override { post_completion<R>(std::move(handler_), std::move(r)); }

 private:
  Handler handler_;
};

template <class R>
class BlockingWaiter final : public Waiter<R> {
 public:
  void wake(R r) override {
    std::lock_guard lock(m_);
    result_.emplace(std::move(r));
    cv_.notify_one();
  }
  R wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }
  // Waits at most `timeout`; true once woken.
  template <class Duration>
  bool wait_for(Duration timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<R> result_;
};

// Installed in a waiting operation's cancellation slot. It may outlive the wait (the slot is
// only cleared when the coroutine resumes), hence the weak references.
template <class R>
class CancelHook {
 public:
  CancelHook(std::weak_ptr<void> owner, std::mutex* m, WaitList<R>* list, std::weak_ptr<Waiter<R>> w)
      : owner_(std::move(owner)), m_(m), list_(list), waiter_(std::move(w)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none)
      return;
    auto keep = owner_.lock();
    auto w = waiter_.lock();
    if (!keep || !w) return;
    typename WaitList<R>::Ptr taken;
    {
      std::lock_guard lock(*m_);
      taken = list_->remove(w.get());
    }
    if (taken) taken->wake(R(boost::asio::error::operation_aborted));
  }

 private:
  std::weak_ptr<void> owner_;
  std::mutex* m_;
  WaitList<R>* list_;
  std::weak_ptr<Waiter<R>> waiter_;
};

// Suspends the calling coroutine on `list` unless `ready()` (called under `m`) yields a value.
// `owner` keeps `m` and `list` alive and must own them. Cancelling the wait completes it with
// R(operation_aborted) and leaves the list as it was.
template <class R, class Ready>
Task<R> park(std::shared_ptr<void> owner, std::mutex& m, WaitList<R>& list, Ready ready) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [owner = std::move(owner), m = &m, list = &list, ready = std::move(ready)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        std::unique_lock lock(*m);
        if (std::optional<R> now = ready()) {
          lock.unlock();
          post_completion<R>(std::move(handler), std::move(*now));
          return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<AsyncWaiter<R, H>>(std::move(handler));
        std::weak_ptr<Waiter<R>> weak = w;
        list->push_back(std::move(w));
        // Safe to do after linking: a waker posts to this coroutine's executor, which cannot
        // resume it before this initiation returns.
        if (slot.is_connected()) slot.template emplace<CancelHook<R>>(owner, m, list, std::move(weak));
      },
      boost::asio::use_awaitable);
}

// The plain-thread counterpart of park: blocks until woken. Not cancellable.
template <class R, class Ready>
R park_blocking(std::mutex& m, WaitList<R>& list, Ready ready) {
  std::unique_lock lock(m);
  if (std::optional<R> now = ready()) return std::move(*now);
  auto w = std::make_shared<BlockingWaiter<R>>();
  list.push_back(w);
  lock.unlock();
  return w->wait();
}

}  // namespace kelvo::runtime::detail
