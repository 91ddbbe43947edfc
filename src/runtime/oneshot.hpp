#pragma once
// A single value handed from one side to the other. send() may be called from any thread (a
// foreign event-loop thread completing what a task awaits); it never waits. The receiver gets
// `closed` when the sender is dropped unsent; sending after the receiver is gone drops the
// value on the sender's thread and reports `closed`.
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

namespace kelvo::runtime::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
using kelvo::runtime::detail::Wake;
using kelvo::runtime::detail::WaitList;

template <class T>
struct State {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList<Wake> waiters;

  bool settled() const { return value.has_value() || !sender_alive; }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Delivers `value`; the sender is spent afterwards (a second send reports `closed`).
  boost::system::result<void> send(T value) {
    auto st = std::move(st_);
    if (!st) return failed<boost::system::result<void>>(runtime_errc::closed);
    std::vector<std::shared_ptr<kelvo::runtime::detail::Waiter<Wake>>> wake;
    {
      std::lock_guard lock(st->m);
      st->sender_alive = false;
      if (!st->receiver_alive) return failed<boost::system::result<void>>(runtime_errc::closed);  // `value` dies here, unlocked
      st->value.emplace(std::move(value));
      wake = st->waiters.take_all();
    }
    kelvo::runtime::detail::wake_all(wake, [] { return Wake{}; });
    return {};
  }

  // True once the receiver is gone (or this sender is spent).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->receiver_alive;
  }

 private:
  using Wake = detail::Wake;
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    std::vector<std::shared_ptr<kelvo::runtime::detail::Waiter<Wake>>> wake;
    {
      std::lock_guard lock(st_->m);
      st_->sender_alive = false;
      wake = st_->waiters.take_all();
    }
    kelvo::runtime::detail::wake_all(wake, [] { return Wake{}; });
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

  // `empty` while nothing was sent; `closed` when the sender went unsent or the value was
  // already taken.
  boost::system::result<T> try_recv() {
    if (!st_) return failed<boost::system::result<T>>(runtime_errc::closed);
    return take(*st_);
  }

  // Waits for the value. Cancelled: operation_aborted; a value sent later is still kept.
  Task<boost::system::result<T>> recv() {
    auto st = st_;
    if (!st) co_return failed<boost::system::result<T>>(runtime_errc::closed);
    for (;;) {
      auto r = take(*st);
      if (r || r.error() != runtime_errc::empty) co_return r;
      detail::Wake w = co_await kelvo::runtime::detail::park<detail::Wake>(
          st, st->m, st->waiters, [s = st.get()]() -> std::optional<detail::Wake> {
            if (s->settled()) return detail::Wake{};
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
          st_->m, st_->waiters, [s = st_.get()]() -> std::optional<detail::Wake> {
            if (s->settled()) return detail::Wake{};
            return std::nullopt;
          });
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  static boost::system::result<T> take(detail::State<T>& st) {
    std::lock_guard lock(st.m);
    if (st.value) {
      T v = std::move(*st.value);
      st.value.reset();
      return v;
    }
    if (!st.sender_alive) return failed<boost::system::result<T>>(runtime_errc::closed);
    return failed<boost::system::result<T>>(runtime_errc::empty);
  }

  void release() noexcept {
    if (!st_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(st_->m);
      st_->receiver_alive = false;
      if (st_->value) {
        dropped.emplace(std::move(*st_->value));
        st_->value.reset();
      }
    }
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto st = std::make_shared<State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return detail::make_channel<T>();
}

}  // namespace kelvo::runtime::oneshot
