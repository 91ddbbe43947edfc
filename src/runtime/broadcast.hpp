#pragma once
// A broadcast channel: every receiver gets every item sent after it subscribed. The channel
// keeps the most recent `capacity` items (capacity rounded up to a power of two); a receiver
// that falls further behind is told once how many items it lost (`lagged`, with the count) and
// then continues at the oldest item still kept. Sending never waits. Receivers see `closed`
// once every sender is gone and they have drained what was kept for them.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime::broadcast {

// Why a receive produced no item: `closed`, `empty` (try_recv only), `lagged` with the number
// of items lost in `skipped`, operation_aborted, or blocking_on_runtime_thread.
struct RecvError {
  boost::system::error_code code;
  std::uint64_t skipped = 0;
};

[[noreturn]] void throw_exception_from_error(const RecvError& e, const boost::source_location& loc);

template <class T>
using RecvResult = boost::system::result<T, RecvError>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
using kelvo::runtime::detail::Wake;
using kelvo::runtime::detail::WaitList;

template <class T>
struct State {
  explicit State(std::size_t cap) : ring(cap), mask(cap - 1) {}
  std::mutex m;
  std::vector<std::optional<T>> ring;
  const std::uint64_t mask;
  std::uint64_t head = 0;  // sequence number of the next item to send
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList<Wake> waiters;

  std::uint64_t oldest() const { return head > ring.size() ? head - ring.size() : 0; }
};

// The capacity actually used, or the reason there is none.
boost::system::result<std::size_t> rounded_capacity(std::size_t requested);

template <class T>
boost::system::result<std::pair<Sender<T>, Receiver<T>>> make_channel(std::size_t capacity);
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
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Publishes `value` to every current receiver and returns how many there are; with none the
  // value is discarded.
  std::size_t send(T value) {
    if (!st_) return 0;
    std::vector<std::shared_ptr<kelvo::runtime::detail::Waiter<detail::Wake>>> wake;
    std::optional<T> displaced;  // destroyed outside the lock
    std::size_t receivers;
    {
      std::lock_guard lock(st_->m);
      receivers = st_->receivers;
      if (receivers == 0) return 0;
      auto& slot = st_->ring[st_->head & st_->mask];
      if (slot) {
        displaced.emplace(std::move(*slot));
        slot.reset();
      }
      slot.emplace(std::move(value));
      ++st_->head;
      wake = st_->waiters.take_all();
    }
    kelvo::runtime::detail::wake_all(wake, [] { return detail::Wake{}; });
    return receivers;
  }

  // A new receiver that gets every item sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lock(st_->m);
    ++st_->receivers;
    return Receiver<T>(st_, st_->head);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }

  std::size_t capacity() const noexcept { return st_->ring.size(); }

 private:
  friend boost::system::result<std::pair<Sender<T>, Receiver<T>>> detail::make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

  void release() noexcept {
    if (!st_) return;
    std::vector<std::shared_ptr<kelvo::runtime::detail::Waiter<detail::Wake>>> wake;
    {
      std::lock_guard lock(st_->m);
      if (--st_->senders == 0) wake = st_->waiters.take_all();
    }
    kelvo::runtime::detail::wake_all(wake, [] { return detail::Wake{}; });
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  RecvResult<T> try_recv() {
    if (!st_) return failed<RecvResult<T>>(RecvError{runtime_errc::closed});
    std::lock_guard lock(st_->m);
    return take_locked();
  }

  // Waits for the next item. Cancelled: operation_aborted, and the receiver's place is kept.
  Task<RecvResult<T>> recv() {
    auto st = st_;
    if (!st) co_return failed<RecvResult<T>>(RecvError{runtime_errc::closed});
    for (;;) {
      {
        std::lock_guard lock(st->m);
        auto r = take_locked();
        if (r || r.error().code != runtime_errc::empty) co_return r;
      }
      detail::Wake w = co_await kelvo::runtime::detail::park<detail::Wake>(
          st, st->m, st->waiters, [s = st.get(), next = next_]() -> std::optional<detail::Wake> {
            if (next != s->head || s->senders == 0) return detail::Wake{};
            return std::nullopt;
          });
      if (w.ec) co_return failed<RecvResult<T>>(RecvError{w.ec});
    }
  }

  // The plain-thread receive. Refused on a runtime thread.
  RecvResult<T> recv_blocking() {
    if (Runtime::current() != nullptr) return failed<RecvResult<T>>(RecvError{runtime_errc::blocking_on_runtime_thread});
    if (!st_) return failed<RecvResult<T>>(RecvError{runtime_errc::closed});
    for (;;) {
      {
        std::lock_guard lock(st_->m);
        auto r = take_locked();
        if (r || r.error().code != runtime_errc::empty) return r;
      }
      kelvo::runtime::detail::park_blocking<detail::Wake>(
          st_->m, st_->waiters, [s = st_.get(), next = next_]() -> std::optional<detail::Wake> {
            if (next != s->head || s->senders == 0) return detail::Wake{};
            return std::nullopt;
          });
    }
  }

 private:
  friend class Sender<T>;
  friend boost::system::result<std::pair<Sender<T>, Receiver<T>>> detail::make_channel<T>(std::size_t);
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t next) : st_(std::move(st)), next_(next) {}

  RecvResult<T> take_locked() {
    auto& st = *st_;
    const std::uint64_t oldest = st.oldest();
    if (next_ < oldest) {
      RecvError lag{runtime_errc::lagged, oldest - next_};
      next_ = oldest;
      return failed<RecvResult<T>>(lag);
    }
    if (next_ == st.head) {
      if (st.senders == 0) return failed<RecvResult<T>>(RecvError{runtime_errc::closed});
      return failed<RecvResult<T>>(RecvError{runtime_errc::empty});
    }
    return T(*st.ring[next_++ & st.mask]);
  }

  void release() noexcept {
    if (!st_) return;
    {
      std::lock_guard lock(st_->m);
      --st_->receivers;
    }
    st_.reset();
  }

  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t next_ = 0;
};

namespace detail {
template <class T>
boost::system::result<std::pair<Sender<T>, Receiver<T>>> make_channel(std::size_t capacity) {
  auto cap = rounded_capacity(capacity);
  if (!cap) return failed<boost::system::result<std::pair<Sender<T>, Receiver<T>>>>(cap.error());
  auto st = std::make_shared<State<T>>(*cap);
  return std::pair<Sender<T>, Receiver<T>>(Sender<T>(st), Receiver<T>(st, 0));
}
}  // namespace detail

// What a channel keeps for each of its (rounded) capacity's items from the start, however
// few are ever sent.
template <class T>
inline constexpr std::size_t kept_item_bytes = sizeof(std::optional<T>);

// A channel keeping `capacity` items rounded up to a power of two, with its first receiver.
// Fails with capacity_zero or capacity_overflow (above half the machine-word range).
template <class T>
boost::system::result<std::pair<Sender<T>, Receiver<T>>> channel(std::size_t capacity) {
  return detail::make_channel<T>(capacity);
}

}  // namespace kelvo::runtime::broadcast
