/*
 * Exercises the event bus: delivery order, event stamping, shared copies, removal, reentrancy and
 * threads. Most tests register Recorder callbacks, emit events built by turn(), and compare the
 * recorded sequence with the expected one. Recorder has no lock, so it relies on the bus
 * delivering one event at a time and on worker threads being joined before the results are read.
 * Nested emits are queued behind the event in progress, which the reentrancy tests show through
 * the recorded order.
 */
#include "core/event_bus.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.hpp"

namespace kelvo {
namespace {

// Records what each named subscriber saw, in delivery order. Only touched from inside
// deliveries, which the bus serialises.
struct Recorder {
  // Holds its own copy of the event, so the record can be checked after the delivery has ended.
  struct Seen {
    std::string subscriber;
    Event event;
  };
  std::vector<Seen> seen;

  // The callback captures the Recorder by pointer, so the Recorder must stay in place and alive
  // for as long as the bus may deliver to it. The name is captured by copy.
  EventBus::Subscriber as(std::string name) {
    return [this, name](const Event& e) { seen.push_back({name, e}); };
  }
};

// Only the agent id varies, so tests use it as a label to tell events apart; the other fields are
// fixed filler.
events::AgentTurn turn(std::string agent) { return events::AgentTurn{std::move(agent), 1, 2, 0, 0, std::nullopt, 3}; }

// Has no expectations of its own: it passes if both emit forms return normally on an empty list.
TEST(EventBus, EmitWithoutSubscribersDoesNothing) {
  EventBus bus;
  bus.emit(turn("a"));
  bus.emit_with_run(turn("a"), "run-1", std::nullopt);
}

TEST(EventBus, SubscribersReceiveEveryEventInRegistrationOrder) {
  EventBus bus;
  Recorder rec;
  bus.subscribe(rec.as("A"));
  bus.subscribe(rec.as("B"));
  // The two clock readings bracket both emits. The checks below are inclusive because everything
  // may happen within one millisecond.
  const auto before = static_cast<std::int64_t>(time::now_ms());
  bus.emit(turn("first"));
  bus.emit(turn("second"));
  const auto after = static_cast<std::int64_t>(time::now_ms());

  // Must be an ASSERT: the indexing below would run past the end if records were missing.
  ASSERT_EQ(rec.seen.size(), 4u);
  const char* order[] = {"A", "B", "A", "B"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rec.seen[i].subscriber, order[i]);
  // Both subscribers are handed the same event.
  EXPECT_EQ(rec.seen[0].event, rec.seen[1].event);
  EXPECT_EQ(rec.seen[2].event, rec.seen[3].event);
  EXPECT_EQ(std::get<events::AgentTurn>(rec.seen[0].event.kind).agent_id, "first");
  EXPECT_EQ(std::get<events::AgentTurn>(rec.seen[2].event.kind).agent_id, "second");
  for (const auto& s : rec.seen) {
    EXPECT_GE(s.event.timestamp_ms, before);
    EXPECT_LE(s.event.timestamp_ms, after);
  }
}

TEST(EventBus, EmitSetsNoIdentifiersOrTags) {
  EventBus bus;
  Recorder rec;
  bus.subscribe(rec.as("A"));
  bus.emit(turn("a"));
  ASSERT_EQ(rec.seen.size(), 1u);
  const Event& e = rec.seen[0].event;
  EXPECT_FALSE(e.correlation_id || e.run_id || e.parent_run_id);
  EXPECT_TRUE(e.tags.empty());
  const std::string text = to_json_text(e);
  // rfind with start position 0 can match only at index 0, so this is a "starts with" check.
  EXPECT_EQ(text.rfind(R"({"timestamp_ms":)", 0), 0u) << text;
  // "event" directly after the null correlation_id proves that no run, parent or tags keys were
  // written between them.
  EXPECT_NE(text.find(R"(,"correlation_id":null,"event":{"kind":"agent_turn")"), std::string::npos) << text;
}

TEST(EventBus, EmitWithRunSetsTheRunAndTheGivenParent) {
  EventBus bus;
  Recorder rec;
  bus.subscribe(rec.as("A"));
  bus.emit_with_run(events::Backpressure{"/python", 0, 0}, "run-anonymous", std::nullopt);
  // The iteration is 2^32, which a 32-bit field would turn into 0; the last check of this test
  // reads it back whole.
  bus.emit_with_run(events::HarnessIteration{"h", 4294967296ull, "done", 1}, "run-2", "run-1");

  ASSERT_EQ(rec.seen.size(), 2u);
  const Event& first = rec.seen[0].event;
  EXPECT_EQ(first.run_id, "run-anonymous");
  EXPECT_FALSE(first.parent_run_id.has_value());
  EXPECT_FALSE(first.correlation_id.has_value());
  const std::string text = to_json_text(first);
  EXPECT_NE(text.find(R"("run_id":"run-anonymous")"), std::string::npos) << text;
  // A missing parent drops the key altogether instead of writing null, unlike correlation_id.
  EXPECT_EQ(text.find("parent_run_id"), std::string::npos) << text;

  const Event& second = rec.seen[1].event;
  EXPECT_EQ(second.run_id, "run-2");
  EXPECT_EQ(second.parent_run_id, "run-1");
  EXPECT_EQ(std::get<events::HarnessIteration>(second.kind).iteration, 4294967296ull);
}

TEST(EventBus, CopiesShareOneSubscriberList) {
  EventBus bus;
  EventBus clone = bus;
  EXPECT_EQ(bus, clone);
  // Both buses are empty here, so equality cannot be about contents: a separately built bus is
  // unequal because it has its own list.
  EXPECT_FALSE(bus == EventBus());

  Recorder rec;
  clone.subscribe(rec.as("via-clone"));
  bus.emit(turn("from-original"));
  bus.subscribe(rec.as("via-original"));
  clone.emit(turn("from-clone"));

  // The first emit reaches one subscriber and the second reaches two, giving 1 + 2 = 3 records,
  // whichever copy was used to subscribe or emit.
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].subscriber, "via-clone");
  EXPECT_EQ(rec.seen[1].subscriber, "via-clone");
  EXPECT_EQ(rec.seen[2].subscriber, "via-original");
}

TEST(EventBus, AThrowingSubscriberDoesNotStopDeliveryOrReachTheEmitter) {
  EventBus bus;
  Recorder rec;
  // Registered first, so B gets an event only if the bus carries on past the exception.
  bus.subscribe([](const Event&) { throw std::runtime_error("subscriber failed"); });
  bus.subscribe(rec.as("B"));
  EXPECT_NO_THROW(bus.emit(turn("a")));
  EXPECT_NO_THROW(bus.emit(turn("b")));
  EXPECT_EQ(rec.seen.size(), 2u);
}

TEST(EventBus, ASubscriberFoundGoneIsRemovedAndNeverCalledAgain) {
  EventBus bus;
  Recorder rec;
  // Shared with the predicate passed as subscribe's second argument. Once it returns false, the
  // bus drops that subscriber instead of calling it.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // What a removed subscriber owns is released outside the bus mutex: taking the mutex
  // again from its destructor (through the bus) must not deadlock.
  struct ReleasesThroughTheBus {
    EventBus bus;
    ~ReleasesThroughTheBus() { (void)bus.subscriber_count(); }
  };
  auto owned = std::make_shared<ReleasesThroughTheBus>(ReleasesThroughTheBus{bus});
  bus.subscribe(rec.as("A"));
  bus.subscribe([&rec, owned](const Event& e) { rec.seen.push_back({"leaving", e}); }, [alive] { return alive->load(); });
  // Leaves the callback's copy as the last owner, so the destructor runs when the bus discards the
  // subscriber and not at the end of the test.
  owned.reset();
  bus.subscribe(rec.as("C"));
  bus.emit(turn("1"));
  EXPECT_EQ(bus.subscriber_count(), 3u);

  alive->store(false);
  bus.emit(turn("2"));
  // The predicate turned false before event 2, so after that emit the entry is gone from the list
  // and not merely skipped.
  EXPECT_EQ(bus.subscriber_count(), 2u);
  bus.emit(turn("3"));

  std::vector<std::string> order;
  for (const auto& s : rec.seen) order.push_back(s.subscriber + std::get<events::AgentTurn>(s.event.kind).agent_id);
  // "leaving" appears for event 1 only, while A and C keep their relative order across the
  // removal.
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "leaving1", "C1", "A2", "C2", "A3", "C3"}));
}

TEST(EventBus, ASubscriberMayEmitAndSubscribeOnItsOwnBus) {
  EventBus bus;
  Recorder rec;
  bool joined = false;
  bus.subscribe([&](const Event& e) {
    rec.seen.push_back({"A", e});
    const std::string& who = std::get<events::AgentTurn>(e.kind).agent_id;
    // Only the outer event triggers further emits; without this condition each inner event would
    // emit two more without end.
    if (who == "outer") {
      bus.emit(turn("inner-1"));
      bus.emit(turn("inner-2"));
    }
    if (!joined) {
      // Set before subscribing so that "late" is added once, although this callback runs for three
      // events.
      joined = true;
      bus.subscribe(rec.as("late"));
      // The count already includes "late" during the delivery, even though it will not receive the
      // event in progress.
      EXPECT_EQ(bus.subscriber_count(), 3u);
    }
  });
  bus.subscribe(rec.as("B"));
  bus.emit(turn("outer"));

  std::vector<std::string> order;
  for (const auto& s : rec.seen) order.push_back(s.subscriber + ":" + std::get<events::AgentTurn>(s.event.kind).agent_id);
  // The outer event reaches everyone first; the inner ones follow in emission order, and
  // the late subscriber sees them but not the event during which it joined.
  EXPECT_EQ(order, (std::vector<std::string>{"A:outer", "B:outer", "A:inner-1", "B:inner-1", "late:inner-1",
                                             "A:inner-2", "B:inner-2", "late:inner-2"}));
  EXPECT_EQ(bus.subscriber_count(), 3u);
}

TEST(EventBus, AThreadWorkingForADeliveryEmitsAndSubscribesAsTheEmitterWould) {
  // The subscriber hands its work to another thread and waits: there, emitting on the bus
  // that is delivering must not wait for the mutex the emitting thread holds.
  EventBus bus;
  Recorder rec;
  bool joined = false;
  bus.subscribe([&](const Event& e) {
    rec.seen.push_back({"A", e});
    // Taken on the delivering thread, before the helper starts, because the helper has no delivery
    // of its own to capture.
    EventBus::DeliveryContext delivery = EventBus::DeliveryContext::current();
    std::thread helper([&] {
      // Must be in force before the helper touches the bus. With it, emit queues the inner event
      // and returns; otherwise the helper would wait for the emitter while the emitter waits in
      // join().
      EventBus::DeliveryContext::Scope scope(delivery);
      if (std::get<events::AgentTurn>(e.kind).agent_id == "outer") bus.emit(turn("inner"));
      if (!joined) {
        joined = true;
        bus.subscribe(rec.as("late"));
      }
    });
    // Joining before returning keeps the event and the captured locals valid for the helper, and
    // means rec and joined are never used by two threads at once.
    helper.join();
  });
  bus.subscribe(rec.as("B"));
  bus.emit(turn("outer"));
  std::vector<std::string> order;
  for (const auto& s : rec.seen) order.push_back(s.subscriber + ":" + std::get<events::AgentTurn>(s.event.kind).agent_id);
  EXPECT_EQ(order, (std::vector<std::string>{"A:outer", "B:outer", "A:inner", "B:inner", "late:inner"}));
  // Outside a delivery the context carries nothing: a thread using it emits normally.
  EventBus::DeliveryContext none = EventBus::DeliveryContext::current();
  std::thread plain([&] {
    EventBus::DeliveryContext::Scope scope(none);
    bus.emit(turn("plain"));
  });
  plain.join();
  // "late" is registered last, so being the final record shows that the plain event went through
  // the whole list.
  EXPECT_EQ(rec.seen.back().subscriber, "late");
}

TEST(EventBus, ConcurrentEmitsAreDeliveredOneAtATime) {
  EventBus bus;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Recorder rec;  // safe without its own lock only because deliveries never overlap
  // fetch_add returns the previous value, so anything but 0 means another delivery was already
  // inside. The yield widens the window in which an overlap would show.
  auto guard = [&](const Event&) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  bus.subscribe(guard);
  bus.subscribe(rec.as("A"));
  bus.subscribe(rec.as("B"));

  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&bus, t] {
      for (int i = 0; i < kEach; ++i) bus.emit(turn(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped.load());
  // Two recording subscribers times 4 threads times 250 events gives 2000 records. The even size
  // also keeps i + 1 in range in the loop below.
  ASSERT_EQ(rec.seen.size(), static_cast<std::size_t>(2 * kThreads * kEach));
  // Each event reaches A then B before the next event is delivered to anyone.
  for (std::size_t i = 0; i < rec.seen.size(); i += 2) {
    EXPECT_EQ(rec.seen[i].subscriber, "A");
    EXPECT_EQ(rec.seen[i + 1].subscriber, "B");
    EXPECT_EQ(rec.seen[i].event, rec.seen[i + 1].event);
  }
}

}  // namespace
}  // namespace kelvo
