#pragma once
// One source of items shared by several readers that take turns: the event streams and
// terminal readers handed to Python hold one of these, and concurrent reads of one stream are
// served one after another in the order they asked.
//
// A Source is a class with `using Item = ...;` and `Task<std::optional<Item>> next()`, which
// answers nothing at the end and, when its wait is cancelled, unwinds keeping its place.
// BroadcastItems is the source over one broadcast receiver: a reader that fell behind by more
// than the channel keeps skips what it lost without notice and goes on with the oldest item
// still kept; once every sender is gone (and what was kept is read) every read answers nothing.
// QueuedItems is the source over one mpsc receiver: every item in order, nothing once every
// sender is gone and the queue is read. A source that also has `std::optional<Item> try_next()`
// (what is there now, never waiting) lets the reader answer without waiting as well.
//
// No read loses an item:
// - A reader cancelled while an item was already on its way to it (the item woke it before the
//   cancellation reached it) does not take the item: it is kept for the next reader.
// - next_held hands an item over in two steps: the item comes with the reader still held, and
//   an item that was never taken goes back to the front when the hold ends. A caller that may
//   give up after the item arrived (an awaitable cancelled just as its item came in, whose
//   finished result is then dropped) thereby loses nothing, and the order is kept, since
//   nobody else reads while it holds the reader.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

template <class Source>
class LockedReader {
 public:
  using Item = typename Source::Item;

  explicit LockedReader(Source source) : source_(std::move(source)) {}
  LockedReader(const LockedReader&) = delete;
  LockedReader& operator=(const LockedReader&) = delete;

  // An item with the reader held until it is taken (or the hold is dropped, which puts an
  // untaken item back).
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept
        : reader_(std::move(o.reader_)), guard_(std::move(o.guard_)), item_(std::move(o.item_)) {
      o.item_.reset();
    }
    Held& operator=(Held&&) = delete;
    ~Held() {
      // Put back while the reader is still held: guard_ is released after this body.
      if (reader_ && item_) reader_->kept_ = std::move(item_);
    }

    // The item, taken for good; nothing at the end. Ends the hold, so the next read can begin
    // while the caller goes on with the item.
    std::optional<Item> take() {
      std::optional<Item> out;
      out.swap(item_);
      guard_.reset();
      reader_.reset();
      return out;
    }

   private:
    friend class LockedReader;
    Held(std::shared_ptr<LockedReader> reader, MutexGuard guard, std::optional<Item> item)
        : reader_(std::move(reader)), guard_(std::move(guard)), item_(std::move(item)) {}

    std::shared_ptr<LockedReader> reader_;
    std::optional<MutexGuard> guard_;
    std::optional<Item> item_;
  };

  // The next item, or nothing at the end. Cancelled while waiting: unwinds with
  // operation_aborted, keeping the reader's place.
  Task<std::optional<Item>> next() {
    auto guard = co_await lock_.lock();
    if (!guard) throw boost::system::system_error(guard.error());
    co_return co_await next_locked();
  }

  // What is there now, without waiting: nothing when no item is kept or queued, at the end,
  // or while another read holds the reader (it comes first).
  std::optional<Item> try_next()
    requires requires(Source& s) { s.try_next(); }
  {
    auto guard = lock_.try_lock();
    if (!guard) return std::nullopt;
    if (kept_) {
      std::optional<Item> item;
      item.swap(kept_);
      return item;
    }
    return source_.try_next();
  }

  // The next item (or the end) with the reader held, as described above.
  static Task<Held> next_held(std::shared_ptr<LockedReader> reader) {
    auto guard = co_await reader->lock_.lock();
    if (!guard) throw boost::system::system_error(guard.error());
    std::optional<Item> item = co_await reader->next_locked();
    co_return Held(std::move(reader), std::move(*guard), std::move(item));
  }

 private:
  // The caller holds lock_.
  Task<std::optional<Item>> next_locked() {
    if (kept_) {
      std::optional<Item> item;
      item.swap(kept_);
      co_return item;
    }
    std::optional<Item> item = co_await source_.next();
    if (item) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        kept_ = std::move(item);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
    co_return item;
  }

  AsyncMutex lock_;
  Source source_;
  std::optional<Item> kept_;  // guarded by lock_
};

// The items of one broadcast receiver, lag passed over, nothing once the channel has closed.
template <class T>
class BroadcastItems {
 public:
  using Item = T;
  BroadcastItems(broadcast::Receiver<T> receiver) : receiver_(std::move(receiver)) {}  // NOLINT: converts

  Task<std::optional<T>> next() {
    for (;;) {
      auto item = co_await receiver_.recv();
      if (item) co_return std::optional<T>(std::move(*item));
      const auto& e = item.error();
      if (e.code == runtime_errc::lagged) continue;
      if (e.code == runtime_errc::closed) co_return std::nullopt;
      throw boost::system::system_error(e.code);
    }
  }

 private:
  broadcast::Receiver<T> receiver_;
};

template <class T>
using LockedReceiver = LockedReader<BroadcastItems<T>>;

// The items of one mpsc receiver, in order; nothing once every sender is gone and the queue
// is read.
template <class T>
class QueuedItems {
 public:
  using Item = T;
  QueuedItems(mpsc::Receiver<T> receiver) : receiver_(std::move(receiver)) {}  // NOLINT: converts

  Task<std::optional<T>> next() {
    auto item = co_await receiver_.recv();
    if (item) co_return std::optional<T>(std::move(*item));
    if (item.error() == runtime_errc::closed) co_return std::nullopt;
    throw boost::system::system_error(item.error());
  }

  std::optional<T> try_next() {
    auto item = receiver_.try_recv();
    if (!item) return std::nullopt;
    return std::optional<T>(std::move(*item));
  }

 private:
  mpsc::Receiver<T> receiver_;
};

}  // namespace kelvo::runtime
