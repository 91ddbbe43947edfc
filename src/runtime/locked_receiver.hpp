#pragma once
// One broadcast receiver shared by several readers that take turns: the event streams handed
// to Python hold one of these, and concurrent reads of one stream are served one after
// another in the order they asked. A reader that fell behind by more than the channel keeps
// skips what it lost without notice and goes on with the oldest item still kept; once every
// sender is gone (and what was kept is read) every read answers nothing.
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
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
  AsyncMutex lock_;
  broadcast::Receiver<T> receiver_;
};

}  // namespace kelvo::runtime
