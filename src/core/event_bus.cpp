#include "core/event_bus.hpp"

#include <algorithm>
#include <iterator>

#include "core/time.hpp"

namespace kelvo {

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}

void EventBus::sweep(std::vector<Entry>& list, std::vector<Entry>& gone) {
  auto keep = std::stable_partition(list.begin(), list.end(), [](const Entry& e) { return !e.gone(); });
  std::move(keep, list.end(), std::back_inserter(gone));
  list.erase(keep, list.end());
}

void EventBus::subscribe(Subscriber subscriber) { subscribe(std::move(subscriber), {}); }

void EventBus::subscribe(Subscriber subscriber, std::function<bool()> alive) {
  std::vector<Entry> gone;  // destroyed after the mutex is let go
  std::lock_guard lock(shared_->mutex);
  sweep(shared_->subscribers, gone);
  shared_->subscribers.push_back(Entry{std::move(subscriber), std::move(alive)});
}

std::size_t EventBus::subscriber_count() const {
  std::vector<Entry> gone;
  std::lock_guard lock(shared_->mutex);
  sweep(shared_->subscribers, gone);
  return shared_->subscribers.size();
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
  std::vector<Entry> gone;  // declared first: destroyed after the lock below is released
  std::lock_guard lock(shared_->mutex);
  auto& list = shared_->subscribers;
  bool pruned = false;
  for (auto& entry : list) {
    if (entry.gone()) {
      pruned = true;
      continue;
    }
    // Emitting cannot fail: one subscriber's failure must neither reach the producer nor
    // keep the event from the subscribers after it.
    try {
      entry.deliver(event);
    } catch (...) {
    }
  }
  if (pruned) sweep(list, gone);
}

}  // namespace kelvo
