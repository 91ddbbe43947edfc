#pragma once
// Multi-producer, single-consumer queues, bounded (a send waits for room) or unbounded. Both
// ends work from tasks (co_await) and from plain threads (try_* and *_blocking). The receiver
// sees `closed` once every sender is gone and the queue is drained; sending after the receiver
// is gone fails with `closed`.
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
using kelvo::runtime::detail::Wake;
using kelvo::runtime::detail::WaitList;
using Waiters = std::vector<std::shared_ptr<kelvo::runtime::detail::Waiter<Wake>>>;

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;  // max() for an unbounded queue
  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList<Wake> recv_waiters;
  WaitList<Wake> send_waiters;

  bool has_room() const { return queue.size() < capacity; }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

inline void wake(Waiters& w) { kelvo::runtime::detail::wake_all(w, [] { return Wake{}; }); }
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` without waiting: `full` when a bounded queue has no room, `closed` when
  // the receiver is gone (the value is dropped either way).
  boost::system::result<void> try_send(T value) {
    if (!st_) return failed<boost::system::result<void>>(runtime_errc::closed);
    return try_send_keep(*st_, value);
  }

  // Waits for room, then queues. Cancelled: operation_aborted, nothing queued.
  Task<boost::system::result<void>> send(T value) { return send_waking(std::move(value), false); }

  // As send, but a receiver this wakes resumes on this thread right after the sender's current
  // step rather than on an idle worker (detail::WakeHere): for a sender on a runtime worker that
  // goes on to wait for something itself right after.
  Task<boost::system::result<void>> send_waking_here(T value) { return send_waking(std::move(value), true); }

  // The plain-thread send: blocks while a bounded queue is full. Refused on a runtime thread.
  boost::system::result<void> send_blocking(T value) {
    if (Runtime::current() != nullptr) return failed<boost::system::result<void>>(runtime_errc::blocking_on_runtime_thread);
    if (!st_) return failed<boost::system::result<void>>(runtime_errc::closed);
    for (;;) {
      auto r = try_send_keep(*st_, value);
      if (!is_full(r)) return r;
      kelvo::runtime::detail::park_blocking<detail::Wake>(
          st_->m, st_->send_waiters, [s = st_.get()]() -> std::optional<detail::Wake> {
            if (!s->receiver_alive || s->has_room()) return detail::Wake{};
            return std::nullopt;
          });
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  Task<boost::system::result<void>> send_waking(T value, bool here) {
    auto st = st_;
    if (!st) co_return failed<boost::system::result<void>>(runtime_errc::closed);
    for (;;) {
      boost::system::result<void> r;
      if (here) {
        kelvo::runtime::detail::WakeHere scope;
        r = try_send_keep(*st, value);
      } else {
        r = try_send_keep(*st, value);
      }
      if (!is_full(r)) co_return r;
      detail::Wake w = co_await kelvo::runtime::detail::park<detail::Wake>(
          st, st->m, st->send_waiters, [s = st.get()]() -> std::optional<detail::Wake> {
            if (!s->receiver_alive || s->has_room()) return detail::Wake{};
            return std::nullopt;
          });
      if (w.ec) co_return failed<boost::system::result<void>>(w.ec);
    }
  }

  // Like try_send, but leaves `value` in place when the queue is full.
  static boost::system::result<void> try_send_keep(detail::State<T>& st, T& value) {
    typename detail::Waiters::value_type w;
    {
      std::lock_guard lock(st.m);
      if (!st.receiver_alive) return failed<boost::system::result<void>>(runtime_errc::closed);
      if (!st.has_room()) return failed<boost::system::result<void>>(runtime_errc::full);
      st.queue.push_back(std::move(value));
      w = st.recv_waiters.pop_front();
    }
    if (w) w->wake(detail::Wake{});
    return {};
  }

  static bool is_full(const boost::system::result<void>& r) {
    return r.has_error() && r.error() == runtime_errc::full;
  }

  void release() noexcept {
    if (!st_) return;
    detail::Waiters wake;
    {
      std::lock_guard lock(st_->m);
      if (--st_->senders == 0) wake = st_->recv_waiters.take_all();
    }
    detail::wake(wake);
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item without waiting: `empty`, or `closed` once drained with no sender left.
  boost::system::result<T> try_recv() {
    if (!st_) return failed<boost::system::result<T>>(runtime_errc::closed);
    return take(*st_);
  }

  // Waits for the next item. Cancelled: operation_aborted, and no item is lost.
  Task<boost::system::result<T>> recv() {
    auto st = st_;
    if (!st) co_return failed<boost::system::result<T>>(runtime_errc::closed);
    for (;;) {
      auto r = take(*st);
      if (r || r.error() != runtime_errc::empty) co_return r;
      detail::Wake w = co_await kelvo::runtime::detail::park<detail::Wake>(
          st, st->m, st->recv_waiters, [s = st.get()]() -> std::optional<detail::Wake> {
            if (!s->queue.empty() || s->senders == 0) return detail::Wake{};
            return std::nullopt;
          });
      if (w.ec) co_return failed<boost::system::result<T>>(w.ec);
    }
  }

  // The plain-thread receive. Refused on a runtime thread.
  boost::system::result<T> recv_blocking() {
    if (Runtime::current() != nullptr) return failed<boost::system::result<T>>(runtime_errc::blocking_on_runtime_thread);
    if (!st_) return failed<boost::system::result<T>>(runtime_errc::closed);
    for (;;) {
      auto r = take(*st_);
      if (r || r.error() != runtime_errc::empty) return r;
      kelvo::runtime::detail::park_blocking<detail::Wake>(
          st_->m, st_->recv_waiters, [s = st_.get()]() -> std::optional<detail::Wake> {
            if (!s->queue.empty() || s->senders == 0) return detail::Wake{};
            return std::nullopt;
          });
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  static boost::system::result<T> take(detail::State<T>& st) {
    typename detail::Waiters::value_type w;
    std::optional<T> item;
    {
      std::lock_guard lock(st.m);
      if (st.queue.empty()) {
        if (st.senders == 0) return failed<boost::system::result<T>>(runtime_errc::closed);
        return failed<boost::system::result<T>>(runtime_errc::empty);
      }
      item.emplace(std::move(st.queue.front()));
      st.queue.pop_front();
      w = st.send_waiters.pop_front();
    }
    if (w) w->wake(detail::Wake{});
    return std::move(*item);
  }

  void release() noexcept {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    detail::Waiters wake;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      wake = st_->send_waiters.take_all();
    }
    detail::wake(wake);
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}
}  // namespace detail

// A bounded queue holding up to `capacity` items (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return detail::make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace kelvo::runtime::mpsc
