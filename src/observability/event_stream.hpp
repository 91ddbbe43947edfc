#pragma once
// Reading a bus's events asynchronously, one subscription at a time.
//
// A stream queues a copy of every event emitted on its bus after it was opened, in emission
// order, without ever making the emitter wait (the queue has no bound, so an unread stream
// costs memory as its backlog grows). It ends once the bus is gone (every holder released
// it) and the queued events have been read. Dropping the stream takes its subscriber off the
// bus: the bus finds it gone and removes it.
#include <memory>
#include <optional>

#include "core/event.hpp"
#include "core/event_bus.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace kelvo::observability {

class EventStream {
 public:
  // Opens a stream on `bus`. The stream does not keep the bus alive.
  static std::shared_ptr<EventStream> open(EventBus& bus);

  // The next event, or nothing once the stream has ended (or this wait was cancelled).
  // Concurrent calls are served one at a time, in the order they started waiting, each
  // taking one event.
  Task<std::optional<Event>> next();

  // The next event if one is queued now; nothing otherwise (including after the end).
  std::optional<Event> try_next();

  explicit EventStream(runtime::mpsc::Receiver<Event> receiver) : receiver_(std::move(receiver)) {}

 private:
  runtime::AsyncMutex receiver_lock_;
  runtime::mpsc::Receiver<Event> receiver_;
};

using EventStreamPtr = std::shared_ptr<EventStream>;

}  // namespace kelvo::observability
