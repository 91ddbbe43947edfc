/*
 * Exercises the in-memory channel provider from both ends: messages are pushed into its inbox and
 * read back from the receiver whose sender was handed to start. Delivery runs as a background
 * task, and the tests end it by setting the stop flag, by dropping the receiver or by dropping the
 * provider, then wait for it with a time limit. A provider can be started once, even after it has
 * stopped, so each test makes its own. Sending and media lookup are checked without starting
 * delivery.
 */
#include "channel_core/memory_provider.hpp"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"

namespace kelvo::channel_core {
namespace {

using namespace std::chrono_literals;
using testing::run;

using Sink = runtime::mpsc::Receiver<InboundMessage>;

std::shared_ptr<InMemoryProvider> provider(const char* id = "mem") {
  return InMemoryProvider::create(id, Capabilities::text_only());
}

void push(InMemoryProvider& p, const char* peer, const char* id, const char* text = "hi") {
  auto r = p.push_inbound(p.text_message(peer, id, text));
  ASSERT_TRUE(r) << r.error().display();
}

// Gives the refusal as text, or "accepted" if the push went through, so one comparison covers both
// outcomes and no error is read from a successful result.
std::string closed_push_error(InMemoryProvider& p) {
  auto r = p.push_inbound(p.text_message("late", "x", "lost?"));
  return r ? std::string("accepted") : r.error().display();
}

// Waits (from the test thread) for the delivery task to end; fails instead of hanging.
bool ended_within(runtime::JoinHandle<void>& task, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The task is looked at before the clock, so one that has already ended counts as ended even
  // when the deadline has passed.
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(InMemoryProvider, TextMessageIsOfThisChannelAndItsPeersThread) {
  auto p = provider("web");
  InboundMessage m = p->text_message("a#b", "p1", "hello");
  EXPECT_EQ(m.channel_id, "web");
  // The peer itself contains the separator: "web" and "a#b" are joined with "#" and nothing is
  // escaped, so here the first "#" ends the channel.
  EXPECT_EQ(m.thread_id, "web#a#b");
  EXPECT_EQ(m.peer, "a#b");
  EXPECT_EQ(m.provider_msg_id, "p1");
  EXPECT_EQ(m.content, MessageContent::text("hello"));
  EXPECT_TRUE(m.raw.is_null());
  EXPECT_EQ(p->kind(), ChannelKind::memory());
  EXPECT_EQ(p->capabilities(), Capabilities::text_only());
}

TEST(InMemoryProvider, MessagesPushedBeforeStartAreDeliveredFirstInPushOrder) {
  auto p = provider();
  for (const char* id : {"1", "2", "3"}) push(*p, "alice", id);
  auto [tx, rx] = runtime::mpsc::channel<InboundMessage>(256);
  auto started = run(p->start(std::move(tx)));
  ASSERT_TRUE(started);
  push(*p, "bob", "4");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(rx.recv_blocking().value().provider_msg_id);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));

  // A second start is refused and leaves delivery running.
  auto [tx2, rx2] = runtime::mpsc::channel<InboundMessage>(4);
  auto again = run(p->start(std::move(tx2)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "provider error: InMemoryProvider already started");
  EXPECT_TRUE(rx2.try_recv().has_error());  // its sink was dropped
  push(*p, "carol", "5");
  EXPECT_EQ(rx.recv_blocking().value().provider_msg_id, "5");
  started->stop_flag->store(true);
  EXPECT_TRUE(ended_within(started->task, 5s));
}

TEST(InMemoryProvider, StoppingEndsDeliveryWithoutTrafficAndClosesTheInbox) {
  auto p = provider();
  auto [tx, rx] = runtime::mpsc::channel<InboundMessage>(8);
  auto started = run(p->start(std::move(tx)));
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->stop_flag->load());
  // Gives the delivery task time to settle into waiting on an empty inbox, so the flag is set
  // while it idles.
  std::this_thread::sleep_for(20ms);
  started->stop_flag->store(true);
  // The task notices on its own (it wakes at least every 50 ms); nothing is pushed.
  EXPECT_TRUE(ended_within(started->task, 5s));
  EXPECT_EQ(closed_push_error(*p), "transport error: memory inbox closed");
  auto [tx2, rx2] = runtime::mpsc::channel<InboundMessage>(4);
  auto again = run(p->start(std::move(tx2)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "provider error: InMemoryProvider already started");
}

TEST(InMemoryProvider, APushAfterTheHarnessQueueClosedFailsInsteadOfBeingLost) {
  auto p = provider();
  auto started = [&] {
    auto [tx, rx] = runtime::mpsc::channel<InboundMessage>(8);
    auto r = run(p->start(std::move(tx)));
    { Sink gone = std::move(rx); }  // the harness's inbound queue goes away
    return r;
  }();
  ASSERT_TRUE(started);
  // The very next push already fails: it would otherwise be taken in and dropped.
  EXPECT_EQ(closed_push_error(*p), "transport error: memory inbox closed");
  EXPECT_TRUE(ended_within(started->task, 5s));
  EXPECT_EQ(closed_push_error(*p), "transport error: memory inbox closed");
}

TEST(InMemoryProvider, DroppingTheProviderLetsDeliveryFinishWhatRemains) {
  auto p = provider();
  for (const char* id : {"1", "2", "3"}) push(*p, "alice", id);
  // With room for one message and no reads yet, at most one of the three can be in this queue when
  // the provider is dropped; the rest must still come through afterwards.
  auto [tx, rx] = runtime::mpsc::channel<InboundMessage>(1);
  auto started = run(p->start(std::move(tx)));
  ASSERT_TRUE(started);
  p.reset();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(rx.recv_blocking().value().provider_msg_id);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(ended_within(started->task, 5s));
  // The flag was never set, so the task ended because the provider was gone and its messages were
  // delivered.
  EXPECT_FALSE(started->stop_flag->load());
}

TEST(InMemoryProvider, SendIdsCountPerProviderAcrossThreads) {
  auto p = provider();
  auto send_one = [](InMemoryProvider& on, const char* peer) {
    OutboundMessage m{"mem", thread_id_for("mem", peer), peer, "k", std::nullopt, MessageContent::attachment("m", "t")};
    return run(on.send(std::move(m))).value().provider_msg_id;
  };
  EXPECT_EQ(send_one(*p, "alice"), "mem-0");
  EXPECT_EQ(send_one(*p, "bob"), "mem-1");
  auto other = provider("mem2");
  // The number restarts for another provider, while the "mem-" prefix stays the same although this
  // one's id is "mem2".
  EXPECT_EQ(send_one(*other, "alice"), "mem-0");

  // Concurrent sends get distinct ids.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, and the outer vector already has its full size, so
      // no lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(send_one(*p, "x"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  std::set<std::string> expected;
  // Ids 0 and 1 were used above, so 4 x 25 = 100 sends must take 2 to 101. A repeated id would
  // leave the set short and the comparison would fail.
  for (int i = 2; i < 2 + kThreads * kEach; ++i) expected.insert("mem-" + std::to_string(i));
  EXPECT_EQ(all, expected);
}

TEST(InMemoryProvider, NoMediaIsKnown) {
  auto p = provider();
  for (const char* ref : {"m1", ""}) {
    auto r = run(p->fetch_media(ref));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("provider error: unknown media_ref: ") + ref);
  }
}

}  // namespace
}  // namespace kelvo::channel_core
