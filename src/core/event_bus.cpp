#include "core/event_bus.hpp"

#include <algorithm>
#include <iterator>

#include "core/forced_unwind.hpp"
#include "core/time.hpp"

namespace kelvo {

namespace {

// The buses whose delivery this thread is inside, innermost last.
thread_local std::vector<const void*> t_delivering;

struct DeliveringScope {
  explicit DeliveringScope(const void* bus) { t_delivering.push_back(bus); }
  ~DeliveringScope() { t_delivering.pop_back(); }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;
};

}  // namespace

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}

EventBus::DeliveryContext EventBus::DeliveryContext::current() {
  DeliveryContext c;
  c.buses_ = t_delivering;
  return c;
}

EventBus::DeliveryContext::Scope::Scope(const DeliveryContext& context) : depth_(t_delivering.size()) {
  t_delivering.insert(t_delivering.end(), context.buses_.begin(), context.buses_.end());
}

EventBus::DeliveryContext::Scope::~Scope() { t_delivering.resize(depth_); }

bool EventBus::delivering_here() const noexcept {
  return std::find(t_delivering.begin(), t_delivering.end(), shared_.get()) != t_delivering.end();
}

void EventBus::sweep(std::vector<Entry>& list, std::vector<Entry>& gone) {
  auto keep = std::stable_partition(list.begin(), list.end(), [](const Entry& e) { return !e.gone(); });
  std::move(keep, list.end(), std::back_inserter(gone));
  list.erase(keep, list.end());
}

void EventBus::subscribe(Subscriber subscriber) { subscribe(std::move(subscriber), {}); }

void EventBus::subscribe(Subscriber subscriber, std::function<bool()> alive) {
  if (delivering_here()) {
    shared_->deferred_subscribers.push_back(Entry{std::move(subscriber), std::move(alive)});
    return;
  }
  std::vector<Entry> gone;  // destroyed after the mutex is let go
  std::lock_guard lock(shared_->mutex);
  sweep(shared_->subscribers, gone);
  shared_->subscribers.push_back(Entry{std::move(subscriber), std::move(alive)});
}

std::size_t EventBus::subscriber_count() const {
  if (delivering_here()) return shared_->subscribers.size() + shared_->deferred_subscribers.size();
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

bool EventBus::deliver_locked(const Event& event) const {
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
      if (caught_forced_unwind()) throw;  // the emitting thread is being ended: let it go
    }
  }
  // Those who subscribed during this event see the next one.
  auto& joined = shared_->deferred_subscribers;
  std::move(joined.begin(), joined.end(), std::back_inserter(list));
  joined.clear();
  return pruned;
}

void EventBus::deliver(Event event) const {
  if (delivering_here()) {
    shared_->deferred_events.push_back(std::move(event));
    return;
  }
  std::vector<Entry> gone;  // declared first: destroyed after the lock below is released
  std::lock_guard lock(shared_->mutex);
  DeliveringScope scope(shared_.get());
  bool pruned = deliver_locked(event);
  // Events emitted by subscribers, in the order they were emitted, each after the one that
  // was being delivered when it was emitted.
  for (std::size_t i = 0; i < shared_->deferred_events.size(); ++i) {
    Event next = std::move(shared_->deferred_events[i]);
    pruned |= deliver_locked(next);
  }
  shared_->deferred_events.clear();
  if (pruned) sweep(shared_->subscribers, gone);
}

}  // namespace kelvo
