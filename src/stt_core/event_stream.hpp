#pragma once
// The event stream of a live session: an asynchronous sequence of StreamItems that ends when
// the session's event source is closed.
#include <memory>
#include <optional>
#include <variant>

#include "runtime/fork.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stt_core/stream_event.hpp"

namespace kelvo::stt_core {

class EventStream {
 public:
  // What a poll that never waits found.
  struct Pending {};
  struct Ended {};
  using Poll = std::variant<StreamItem, Pending, Ended>;

  virtual ~EventStream();
  // The next item, or nothing at the end of the stream. Cancelling it loses no item.
  virtual Task<std::optional<StreamItem>> next() = 0;
  // The next item if one is ready, without waiting.
  virtual Poll poll_now() = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

// A stream over a queue's receiving end. The receiver is shared, so that a session can hand out
// several views of its one queue.
using ItemReceiver = runtime::mpsc::Receiver<StreamItem>;
using ItemSender = runtime::mpsc::Sender<StreamItem>;
EventStreamPtr stream_over(std::shared_ptr<ItemReceiver> receiver);
// A stream over a queue that tasks of the process `made` stands for feed (a remote session's
// reader). In a child of fork(), where those tasks are gone, it gives what was queued before
// the fork, then `refusal` once instead of waiting, then the end.
EventStreamPtr stream_fed_here(std::shared_ptr<ItemReceiver> receiver, const runtime::ForkStamp& made, SttError refusal);
// A stream that has already ended.
EventStreamPtr ended_stream();

}  // namespace kelvo::stt_core
