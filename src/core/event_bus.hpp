#pragma once
// A synchronous fan-out of trace events to the subscribers of one bus.
//
// Delivery runs on the emitting thread with the bus mutex held for the whole delivery, so
// events of one bus reach the subscribers one at a time, each event to all subscribers in
// registration order, never interleaved.
//
// A subscriber may emit on, or subscribe to, the bus that is delivering to it: such an
// event is delivered once the current one has reached every subscriber (still on this
// thread, before the outer emit returns), and such a subscriber joins the list once the
// current event has been delivered. Neither waits for the mutex this thread already holds.
// A subscriber must not:
//   - take, or wait for, a lock that an emitter of this bus may hold while it emits: that
//     emitter waits for the bus mutex while the subscriber, holding the bus mutex, waits for
//     its lock. For a subscriber that must take an interpreter's global lock this means
//     that every emitter on that bus gives the global lock up before emitting, or that the
//     subscriber queues the event for a thread that is free to wait for it.
// A subscriber that blocks delays every producer of the bus. A subscriber that throws is
// skipped: emitting never fails and the later subscribers still get the event.
//
// A subscriber may hand its work to another thread and wait for it there (a thread that may
// run the code the emitting one must not): it takes the DeliveryContext of the emitting
// thread and installs it on the other thread for the time of the work, which then counts as
// the emitting thread for this rule (its emits and subscribes are deferred likewise). The
// emitting thread must wait for the work to end, which is what makes the hand-over safe.
//
// A subscriber normally stays for the life of the bus. One that can outlive its purpose (a
// stream nobody reads any more) is added with a liveness test: the bus asks it, under the
// mutex, before each delivery to that subscriber and whenever a subscriber is added, and
// removes the subscriber for good once it answers false (it must never answer true again
// after that). The test must be cheap and is bound by the same rules as a subscriber.
// Removed subscribers are destroyed after the mutex is released, so whatever they own may
// be let go of without it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"

namespace kelvo {

class EventBus {
 public:
  // Receives a read-only reference that is valid for the call only; copy the event to keep
  // it. Must be callable from any thread.
  using Subscriber = std::function<void(const Event&)>;

  // An empty subscriber list. Copies of a bus share its list: a subscriber added through one
  // copy sees events emitted through any other.
  EventBus();

  // Appends at the end of the list; a subscriber stays for the life of the bus.
  void subscribe(Subscriber subscriber);
  // Appends a subscriber that stays only while `alive()` answers true (see above).
  void subscribe(Subscriber subscriber, std::function<bool()> alive);

  // How many subscribers the list holds now (after removing those found gone).
  std::size_t subscriber_count() const;

  // Stamps the event with the wall clock, no identifiers and no tags, and delivers it.
  void emit(EventKind kind) const;
  // As emit(), with run_id set and parent_run_id as given. This is how a producer attaches
  // an event to a run.
  void emit_with_run(EventKind kind, std::string run_id, std::optional<std::string> parent_run_id) const;

  // Whether two handles share one subscriber list.
  friend bool operator==(const EventBus& a, const EventBus& b) noexcept { return a.shared_ == b.shared_; }

  // The deliveries the calling thread is inside, carried to a thread that works on its
  // behalf while it waits (see above).
  class DeliveryContext {
   public:
    static DeliveryContext current();

    // Installs `context` on the calling thread for the scope's lifetime.
    class Scope {
     public:
      explicit Scope(const DeliveryContext& context);
      ~Scope();
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;

     private:
      std::size_t depth_;
    };

   private:
    std::vector<const void*> buses_;
  };

 private:
  struct Entry {
    Subscriber deliver;
    std::function<bool()> alive;  // empty: stays for the life of the bus
    bool gone() const { return alive && !alive(); }
  };
  struct Shared {
    std::mutex mutex;
    std::vector<Entry> subscribers;
    // Emitted and subscribed by subscribers during a delivery; touched only by the thread
    // that holds the mutex.
    std::vector<Event> deferred_events;
    std::vector<Entry> deferred_subscribers;
  };

  // Whether this thread is delivering on this bus (and so holds its mutex).
  bool delivering_here() const noexcept;
  // One event to every subscriber of the list (which must be locked); true when some were
  // found gone.
  bool deliver_locked(const Event& event) const;

  // Moves the entries found gone out of the list (which must be locked), keeping the order
  // of the others.
  static void sweep(std::vector<Entry>& list, std::vector<Entry>& gone);

  void deliver(Event event) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvo
