#pragma once
// Reading a bus's events asynchronously, one subscription at a time.
//
// A stream queues a copy of every event emitted on its bus after it was opened, in emission
// order, without ever making the emitter wait (the queue has no bound, so an unread stream
// costs memory as its backlog grows). It ends once the bus is gone (every holder released
// it) and the queued events have been read. Dropping the stream takes its subscriber off the
// bus: the bus finds it gone and removes it.
//
// A read cancelled while it waits loses nothing: the stream reads through a LockedReader, so
// an event that had already woken the cancelled read is kept for the next one, and a caller
// that may drop an event after it arrived reads it held (reader(), LockedReader::next_held).
#include <memory>
#include <optional>

#include "core/event.hpp"
#include "core/event_bus.hpp"
#include "runtime/locked_receiver.hpp"
#include "runtime/task.hpp"

namespace kelvo::observability {

class EventStream {
 public:
  // Opens a stream on `bus`. The stream does not keep the bus alive.
  static std::shared_ptr<EventStream> open(EventBus& bus);

  using Reader = runtime::LockedReader<runtime::QueuedItems<Event>>;

  // The next event, or nothing once the stream has ended. Concurrent calls are served one at
  // a time, in the order they started waiting, each taking one event. Cancelled while
  // waiting: unwinds with operation_aborted, and the event it would have had stays queued.
  Task<std::optional<Event>> next() { return reader_->next(); }

  // The next event if one is queued now (and no read is waiting before it); nothing
  // otherwise (including after the end).
  std::optional<Event> try_next() { return reader_->try_next(); }

  // What next() reads from, for a reader that takes events held.
  const std::shared_ptr<Reader>& reader() const { return reader_; }

  explicit EventStream(runtime::mpsc::Receiver<Event> receiver)
      : reader_(std::make_shared<Reader>(std::move(receiver))) {}

 private:
  std::shared_ptr<Reader> reader_;
};

using EventStreamPtr = std::shared_ptr<EventStream>;

}  // namespace kelvo::observability
