/*
 * Checks how events leave an EventBus: pulled by a reader through an EventStream, or pushed to a
 * Tracer by attach_tracer. The stream tests open a stream, emit, and then read with read_n or
 * next_of on the shared pool; the order matters, because a stream holds nothing emitted before it
 * was opened. The tracer tests deliver to a RecordingTracer, whose inboxes carry results back to
 * the test thread, so they wait on seen before looking at the items.
 */
#include "observability/event_stream.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "observability/attach.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_locals.hpp"
#include "runtime/time.hpp"
#include "support.hpp"

namespace kelvo::observability {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// std::get throws for any other kind of event, so these tests must emit agent turns.
std::string agent_of(const Event& e) { return std::get<events::AgentTurn>(e.kind).agent_id; }

// Stops early when next() yields nothing, so the result can be shorter than n.
Task<std::vector<std::string>> read_n(EventStreamPtr stream, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto e = co_await stream->next();
    if (!e) break;
    out.push_back(agent_of(*e));
  }
  co_return out;
}

// The pointer is taken by value, so the coroutine frame keeps the stream alive while a spawned
// read waits.
Task<std::optional<Event>> next_of(EventStreamPtr stream) { co_return co_await stream->next(); }

TEST(EventStream, YieldsOnlyLaterEventsInOrderAndEachStreamGetsAll) {
  EventBus bus;
  bus.emit(turn("before"));
  auto first = EventStream::open(bus);
  bus.emit(turn("e1"));
  // Opened between e1 and e2, so it is owed two events where first is owed three.
  auto second = EventStream::open(bus);
  bus.emit(turn("e2"));
  bus.emit(turn("e3"));
  EXPECT_THAT(run(read_n(first, 3)), ElementsAre("e1", "e2", "e3"));
  EXPECT_THAT(run(read_n(second, 2)), ElementsAre("e2", "e3"));
  EXPECT_FALSE(first->try_next());
}

TEST(EventStream, EndsAfterTheQueuedEventsOnceTheBusIsGone) {
  // Declared outside the block so that it outlives both bus handles.
  std::shared_ptr<EventStream> stream;
  {
    EventBus bus;
    EventBus clone = bus;
    stream = EventStream::open(bus);
    bus.emit(turn("q1"));
    clone.emit(turn("q2"));
  }
  // Five are asked for but two were queued, so this read returns because the stream ends, not
  // because the count is met.
  EXPECT_THAT(run(read_n(stream, 5)), ElementsAre("q1", "q2"));
  EXPECT_FALSE(run(next_of(stream)));
}

TEST(EventStream, AWaitingReaderIsWokenByTheNextEmit) {
  EventBus bus;
  auto stream = EventStream::open(bus);
  auto reader = runtime::spawn(pool(), next_of(stream));
  // The emit may run before or after the reader starts to wait; the event must arrive either way.
  bus.emit(turn("late"));
  auto got = reader.join_blocking();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(agent_of(**got), "late");
}

TEST(EventStream, ACancelledReadLeavesItsPlaceAndTheNextReadGetsTheEvent) {
  EventBus bus;
  auto stream = EventStream::open(bus);
  auto waiting = runtime::spawn(pool(), next_of(stream));
  EXPECT_FALSE(waiting.wait_blocking_for(std::chrono::milliseconds(20)));
  waiting.abort();
  // Joined before the emit, so that the cancelled read is over and cannot take the event.
  EXPECT_FALSE(waiting.join_blocking());
  bus.emit(turn("kept"));
  EXPECT_THAT(run(read_n(stream, 1)), ElementsAre("kept"));
}

TEST(EventStream, ADroppedStreamIsTakenOffTheBus) {
  EventBus bus;
  auto kept = EventStream::open(bus);
  for (int i = 0; i < 50; ++i) EventStream::open(bus);  // each dropped at once
  // Adding a subscriber clears those found gone; emitting does too.
  EXPECT_EQ(bus.subscriber_count(), 1u);
  auto dropped = EventStream::open(bus);
  dropped.reset();
  bus.emit(turn("x"));
  EXPECT_EQ(bus.subscriber_count(), 1u);
  EXPECT_THAT(run(read_n(kept, 1)), ElementsAre("x"));
}

// Records what it is handed; on_event may be told to wait at a gate first.
class RecordingTracer final : public Tracer {
 public:
  std::shared_future<void> gate;
  Inbox<std::string> seen;
  Inbox<bool> had_marker;
  std::atomic<bool> gate_timed_out{false};

  Task<Result<void>> on_event(const Event& event) override {
    // This blocks the thread instead of suspending, so an emitter that ran on_event itself would
    // be held here.
    if (gate.valid() && gate.wait_for(kHangGuard) != std::future_status::ready) gate_timed_out = true;
    // Filled before seen, so a test that has waited for n entries in seen can also read n markers.
    had_marker.put(runtime::current_locals().get(marker) != nullptr);
    seen.put(agent_of(event));
    co_return Result<void>{};
  }
  Task<Result<void>> flush() override { co_return Result<void>{}; }

  static inline const runtime::TaskLocal<int> marker;
};

TEST(AttachTracer, TheEmitterNeverWaitsForTheTracerAndEventsArriveInOrder) {
  EventBus bus;
  auto tracer = std::make_shared<RecordingTracer>();
  std::promise<void> open;
  tracer->gate = open.get_future().share();
  attach_tracer(bus, tracer);
  // Were the emitter to wait for on_event, these would not return before the gate opens.
  for (const char* who : {"e1", "e2", "e3"}) bus.emit(turn(who));
  open.set_value();
  ASSERT_TRUE(tracer->seen.wait_for(3));
  // Without this flag a waiting emitter would still pass, only slowly: the gate wait would expire
  // and the same items would arrive.
  EXPECT_FALSE(tracer->gate_timed_out.load());
  EXPECT_THAT(tracer->seen.items(), ElementsAre("e1", "e2", "e3"));
}

Task<void> emit_in_task(EventBus bus) {
  bus.emit(turn("in-task"));
  co_return;
}

TEST(AttachTracer, DeliveriesCarryTheEmittingTaskLocals) {
  EventBus bus;
  auto tracer = std::make_shared<RecordingTracer>();
  attach_tracer(bus, tracer);
  auto locals = runtime::TaskLocals().with(RecordingTracer::marker, std::make_shared<int>(1));
  auto emitted = runtime::spawn_with_locals(pool(), locals, emit_in_task(bus));
  // Joining here puts the in-task emit before the plain one, which fixes the order expected below.
  ASSERT_TRUE(emitted.join_blocking());
  bus.emit(turn("plain-thread"));
  ASSERT_TRUE(tracer->seen.wait_for(2));
  EXPECT_THAT(tracer->seen.items(), ElementsAre("in-task", "plain-thread"));
  EXPECT_THAT(tracer->had_marker.items(), ElementsAre(true, false));
}

TEST(AttachTracer, TheBuilderIsAttachedFirstAndTwoAttachmentsDeliverTwice) {
  EventBus bus;
  auto tracer = std::make_shared<RecordingTracer>();
  auto builder = std::make_shared<RunTreeBuilder>();
  attach_tracer(bus, tracer, builder);
  // Same tracer again but no builder, so one emit gives two entries in seen and one event in the
  // tree.
  attach_tracer(bus, tracer);
  bus.emit_with_run(turn("r"), "run-1", std::nullopt);
  // The builder records on the emitting thread, before emit returns.
  ASSERT_TRUE(builder->get("run-1"));
  EXPECT_EQ(builder->get("run-1")->events.size(), 1u);
  ASSERT_TRUE(tracer->seen.wait_for(2));
  EXPECT_THAT(tracer->seen.items(), ElementsAre("r", "r"));
}

}  // namespace
}  // namespace kelvo::observability
