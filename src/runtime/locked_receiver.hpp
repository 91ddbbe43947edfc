#pragma once
// One broadcast receiver shared by several readers that take turns: the event streams handed
// to Python hold one of these, and concurrent reads of one stream are served one after
// another in the order they asked. A reader that fell behind by more than the channel keeps
// skips what it lost without notice and goes on with the oldest item still kept; once every
// sender is gone (and what was kept is read) every read answers nothing.
//
// A reader cancelled while an item was already on its way to it (the item woke it before the
// cancellation reached it) does not take the item: it is kept for the next reader, so a
// cancelled read never loses an event.
#include <optional>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

template <class T>
class LockedReceiver {
 public:
  explicit LockedReceiver(broadcast::Receiver<T> receiver) : receiver_(std::move(receiver)) {}
  LockedReceiver(const LockedReceiver&) = delete;
  LockedReceiver& operator=(const LockedReceiver&) = delete;

  // The next item, or nothing once the channel has closed. Cancelled while waiting: unwinds
  // with operation_aborted, keeping the receiver's place.
  Task<std::optional<T>> next() {
    auto guard = co_await lock_.lock();
    if (!guard) throw boost::system::system_error(guard.error());
    if (kept_) {
      std::optional<T> item = std::move(kept_);
      kept_.reset();
      co_return item;
    }
    for (;;) {
      auto item = co_await receiver_.recv();
      if (item) {
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
          kept_.emplace(std::move(*item));
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        co_return std::optional<T>(std::move(*item));
      }
      const auto& e = item.error();
      if (e.code == runtime_errc::lagged) continue;
      if (e.code == runtime_errc::closed) co_return std::nullopt;
      throw boost::system::system_error(e.code);
    }
  }

 private:
  AsyncMutex lock_;
  broadcast::Receiver<T> receiver_;
  std::optional<T> kept_;  // guarded by lock_
};

}  // namespace kelvo::runtime
