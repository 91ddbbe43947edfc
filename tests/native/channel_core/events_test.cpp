/*
 * Checks the JSON form of channel events and how a stream reads them from a broadcast channel. The
 * stream tests send numbered TurnStarted events, so a message id shows at once which event was
 * read, skipped or given back. Order matters in them: a stream sees what is sent after it
 * subscribes, and it ends once the sender is destroyed and the events kept for it have been read.
 * run() carries a single read through to its result on behalf of the test.
 */
#include "channel_core/events.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/spawn.hpp"

#include "../support/run_task.hpp"

namespace kelvo::channel_core {
namespace {

using testing::run;

// Keys come out sorted, so "kind" is not always first. An unset optional id of an Error is left
// out, while an empty string such as output_summary is kept as "". A provider is written in the
// JSON form of its ChannelKind, so a custom one is a nested object.
TEST(ChannelEvent, JsonFormsHaveExactlyTheirKeysInByteOrder) {
  const std::vector<std::pair<ChannelEvent, std::string>> cases = {
      {events::ProviderConnected{"c1", ChannelKind::memory()}, R"({"channel_id":"c1","kind":"provider_connected","provider":"memory"})"},
      {events::ProviderConnected{"s", ChannelKind::custom("sms")},
       R"({"channel_id":"s","kind":"provider_connected","provider":{"custom":"sms"}})"},
      {events::ProviderDisconnected{"c1", "detached", ChannelKind::whats_app()},
       R"({"channel_id":"c1","kind":"provider_disconnected","provider":"whats_app","reason":"detached"})"},
      {events::ThreadOpened{"c1#a", "c1", "a"}, R"({"channel_id":"c1","kind":"thread_opened","peer":"a","thread_id":"c1#a"})"},
      {events::ThreadClosed{"c1#a", "closed"}, R"({"kind":"thread_closed","reason":"closed","thread_id":"c1#a"})"},
      {events::MessageReceived{"t", "m", "a", "hi"},
       R"({"kind":"message_received","message_id":"m","peer":"a","summary":"hi","thread_id":"t"})"},
      {events::MessageDuplicate{"t", "p1"}, R"({"kind":"message_duplicate","provider_msg_id":"p1","thread_id":"t"})"},
      {events::TurnStarted{"t", "m"}, R"({"kind":"turn_started","message_id":"m","thread_id":"t"})"},
      {events::TurnCompleted{"t", "m", ""}, R"({"kind":"turn_completed","message_id":"m","output_summary":"","thread_id":"t"})"},
      {events::MessageSent{"t", "m", "mem-0"},
       R"({"kind":"message_sent","message_id":"m","provider_msg_id":"mem-0","thread_id":"t"})"},
      {events::Error{"unknown thread: t", std::nullopt, std::nullopt}, R"({"kind":"error","reason":"unknown thread: t"})"},
      {events::Error{"boom", "t", "m"}, R"({"kind":"error","message_id":"m","reason":"boom","thread_id":"t"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json::dump(channel_event_to_json(event)), text);
}

struct Channel {
  EventSender sender;
  static Channel make() {
    // The first receiver is dropped when this function returns, so the streams a test subscribes
    // are the channel's sole readers.
    auto [tx, rx] = runtime::broadcast::channel<ChannelEvent>(kEventCapacity).value();
    return Channel{std::move(tx)};
  }
  // Numbers the events from `from` up to from + n - 1, so emit(1, 600) carries on after emit(600).
  // It may be called with no stream subscribed, which the late subscriber test does.
  void emit(int n, int from = 0) {
    for (int i = from; i < from + n; ++i) sender.send(events::TurnStarted{"t", std::to_string(i)});
  }
};

std::string message_id(const std::optional<ChannelEvent>& e) {
  if (!e) return "<none>";
  return std::get<events::TurnStarted>(*e).message_id;
}

TEST(ChannelEventStream, SeesOnlyEventsSentAfterItWasMade) {
  auto ch = Channel::make();
  ch.emit(600);
  // Subscribing here, after events 0 to 599, makes 600 the first one this stream can see.
  ChannelEventStream late(ch.sender.subscribe());
  ch.emit(1, 600);
  EXPECT_EQ(message_id(run(late.next())), "600");
}

TEST(ChannelEventStream, ALaggingStreamSilentlyResumesAtTheOldestEventKept) {
  auto ch = Channel::make();
  ChannelEventStream stream(ch.sender.subscribe());
  ch.emit(600);
  std::vector<std::string> got;
  // Of 600 unread events the newest 512 are kept, so the first read gives 600 - 512 = 88 and the
  // last 599. The loop must stop at 512: the sender is still alive, so another read would wait for
  // an event that does not come.
  for (int i = 0; i < 512; ++i) got.push_back(message_id(run(stream.next())));
  EXPECT_EQ(got.front(), "88");
  EXPECT_EQ(got.back(), "599");
  // Everything is read; once the sender is gone the stream ends, and stays ended.
  { EventSender gone = std::move(ch.sender); }
  EXPECT_EQ(run(stream.next()), std::nullopt);
  EXPECT_EQ(run(stream.next()), std::nullopt);
}

TEST(ChannelEventStream, EventsKeptForAStreamAreReadBeforeItEnds) {
  auto ch = Channel::make();
  ChannelEventStream stream(ch.sender.subscribe());
  ch.emit(2);
  { EventSender gone = std::move(ch.sender); }
  // The sender is already gone at this point, yet both events are delivered before the end is
  // reported.
  EXPECT_EQ(message_id(run(stream.next())), "0");
  EXPECT_EQ(message_id(run(stream.next())), "1");
  EXPECT_EQ(run(stream.next()), std::nullopt);
}

TEST(ChannelEventStream, AHeldEventThatIsNotTakenIsReadNextAndInOrder) {
  auto ch = Channel::make();
  // Shared ownership is needed because next_held takes the stream as a shared pointer.
  auto stream = std::make_shared<ChannelEventStream>(ch.sender.subscribe());
  ch.emit(3);
  { ChannelEventStream::Held dropped = run(ChannelEventStream::next_held(stream)); }
  {
    ChannelEventStream::Held moved_from = run(ChannelEventStream::next_held(stream));
    // Both objects are destroyed at the end of this block, held first. The moved-from one must
    // then do nothing, or event 0 would be given back twice.
    ChannelEventStream::Held held(std::move(moved_from));  // only the last owner gives it back
  }
  // Event 0 was held and dropped twice by now and still comes first, ahead of 1 and 2.
  EXPECT_EQ(message_id(run(stream->next())), "0");
  ChannelEventStream::Held taken = run(ChannelEventStream::next_held(stream));
  // Nobody else receives while the hold lasts; taking the event ends it.
  auto waiting = runtime::spawn(::kelvo::testing::test_pool(), stream->next());
  // Gives the spawned read time to start and reach its wait, so that the check below looks at a
  // blocked reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(message_id(taken.take()), "1");
  // The waiting read gets 2 and not 1, because a taken event is not given back.
  EXPECT_EQ(message_id(waiting.join_blocking().value()), "2");
  { EventSender gone = std::move(ch.sender); }
  // At the end of the stream next_held still returns a Held, and taking from it yields an empty
  // optional.
  EXPECT_EQ(run(ChannelEventStream::next_held(stream)).take(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::channel_core
