#include "observability/event_stream.hpp"

namespace kelvo::observability {

std::shared_ptr<EventStream> EventStream::open(EventBus& bus) {
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<Event>();
  auto tx = std::make_shared<runtime::mpsc::Sender<Event>>(std::move(sender));
  // An unbounded queue never refuses for room; it refuses only once the stream is gone, and
  // then the bus drops this subscriber.
  bus.subscribe([tx](const Event& event) { (void)tx->try_send(event); }, [tx] { return !tx->is_closed(); });
  return std::make_shared<EventStream>(std::move(receiver));
}

}  // namespace kelvo::observability
