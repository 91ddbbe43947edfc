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

Task<std::optional<Event>> EventStream::next() {
  auto guard = co_await receiver_lock_.lock();
  if (!guard) co_return std::nullopt;
  auto item = co_await receiver_.recv();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

std::optional<Event> EventStream::try_next() {
  auto guard = receiver_lock_.try_lock();
  if (!guard) return std::nullopt;
  auto item = receiver_.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}

}  // namespace kelvo::observability
