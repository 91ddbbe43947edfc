#include "core/event_bus.hpp"

#include "core/time.hpp"

namespace kelvo {

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}

void EventBus::subscribe(Subscriber subscriber) {
  std::lock_guard lock(shared_->mutex);
  shared_->subscribers.push_back(std::move(subscriber));
}

void EventBus::emit(EventKind kind) const {
  Event event;
  event.timestamp_ms = static_cast<std::int64_t>(time::now_ms());
  event.kind = std::move(kind);
  deliver(std::move(event));
}

void EventBus::emit_with_run(EventKind kind, std::string run_id, std::optional<std::string> parent_run_id) const {
  Event event;
  event.timestamp_ms = static_cast<std::int64_t>(time::now_ms());
  event.run_id = std::move(run_id);
  event.parent_run_id = std::move(parent_run_id);
  event.kind = std::move(kind);
  deliver(std::move(event));
}

void EventBus::deliver(Event event) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& subscriber : shared_->subscribers) {
    // Emitting cannot fail: one subscriber's failure must neither reach the producer nor
    // keep the event from the subscribers after it.
    try {
      subscriber(event);
    } catch (...) {
    }
  }
}

}  // namespace kelvo
