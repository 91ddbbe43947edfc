// The outbound worker and the administrative send: retries with their waits, de-duplication,
// the capability checks, recording, and what each caller sees on failure.
#include "channel_harness/outbound.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "channel_harness/state.hpp"
#include "core/log.hpp"
#include "support.hpp"

namespace kelvo::channel_harness::testing {
namespace {

struct Fixture {
  HarnessPtr harness;
  std::shared_ptr<FakeProvider> provider;
};

// Failure settings go on the provider before it is passed in, so they apply from the first send.
// The thread is opened here, ahead of any subscription, which keeps thread_opened out of the
// tests' events.
Fixture with_fake(std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>(),
                  ChannelHarnessConfig config = {}, Capabilities caps = Capabilities::text_only()) {
  Fixture f{make_harness(std::move(config)), provider};
  EXPECT_TRUE(run(f.harness->attach(provider, summary_for("web", caps))));
  EXPECT_TRUE(run(f.harness->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  return f;
}

// The cast rounds down to whole milliseconds, so a wait of 99.9 ms counts as 99 and fails a check
// for at least 100.
std::chrono::milliseconds gap(const FakeProvider::Attempt& a, const FakeProvider::Attempt& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
}

TEST(OutboundBackoff, DoublesUpToFourSeconds) {
  // 1999 doubles to 3998, just under the cap, while 2500 would give 5000 and is cut to 4000. Zero
  // stays zero, so a wait that starts at 0 would not grow.
  const std::vector<std::pair<int, int>> cases = {{100, 200}, {200, 400}, {1999, 3998}, {2500, 4000}, {4000, 4000}, {0, 0}};
  for (const auto& [from, to] : cases) EXPECT_EQ(next_backoff(std::chrono::milliseconds(from)).count(), to) << from;
}

TEST(OutboundWorker, RetriesTwiceWithGrowingWaitsThenSucceeds) {
  auto fake = std::make_shared<FakeProvider>();
  // Attempts 1 and 2 fail and the third succeeds, the last one the worker makes.
  fake->fail_first_ = 2;
  auto f = with_fake(fake);
  Events events(*f.harness);
  auto sent = run(f.harness->send("web#alice", MessageContent::text("hello")));
  ASSERT_TRUE(sent) << sent.error().display();
  // The fake numbers its ids by attempt, so the first success is fake-3.
  EXPECT_EQ(sent->provider_msg_id, "fake-3");
  auto attempts = fake->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  // Only lower bounds are checked, since a loaded machine can stretch a wait but must not shorten
  // it. The first wait is 100 ms and the second is double that.
  EXPECT_GE(gap(attempts[0], attempts[1]), 100ms);
  EXPECT_GE(gap(attempts[1], attempts[2]), 200ms);
  // Each attempt gets the same message, under the administrative key.
  for (const auto& a : attempts) {
    // A key that stays the same across retries lets a provider recognise a repeat of a message it
    // had in fact accepted.
    EXPECT_EQ(a.message.idempotency_key, attempts[0].message.idempotency_key);
    EXPECT_EQ(a.message.content, MessageContent::text("hello"));
    EXPECT_EQ(a.message.in_reply_to, std::nullopt);
  }
  EXPECT_EQ(attempts[0].message.idempotency_key.rfind("admin-", 0), 0u);
  // Six characters for "admin-" and 36 for the generated part.
  EXPECT_EQ(attempts[0].message.idempotency_key.size(), 6u + 36u);
  auto stored = run(f.harness->list_messages("web#alice", 0)).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].direction, MessageDirection::Outbound);
  EXPECT_EQ(stored[0].provider_msg_id, std::optional<std::string>("fake-3"));
  // One event for three attempts: the failed ones are not announced, and the event names the
  // stored record.
  json::Value e = events.next();
  EXPECT_EQ(e["kind"], "message_sent");
  EXPECT_EQ(e["message_id"], stored[0].id);
  EXPECT_TRUE(events.quiet());
  run(f.harness->shutdown());
}

TEST(OutboundWorker, GivesUpAfterThreeAttemptsWithTheLastError) {
  auto fake = std::make_shared<FakeProvider>();
  fake->fail_always_ = true;
  auto f = with_fake(fake);
  Events events(*f.harness);
  auto sent = run(f.harness->send("web#alice", MessageContent::text("hello")));
  ASSERT_FALSE(sent);
  // The text carries the attempt number, which shows that the error returned is that of the last
  // attempt and not the first.
  EXPECT_EQ(sent.error().display(), "provider error: attempt 3 failed");
  auto attempts = fake->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_GE(gap(attempts[0], attempts[1]), 100ms);
  EXPECT_GE(gap(attempts[1], attempts[2]), 200ms);
  // The administrative sender got the error: no event, nothing stored.
  EXPECT_TRUE(events.quiet());
  EXPECT_TRUE(run(f.harness->list_messages("web#alice", 0)).value().empty());
  run(f.harness->shutdown());
}

// No caller waits for the outcome of a reply, so the worker logs the failure and publishes it. An
// administrative send gets the error returned instead.
TEST(OutboundWorker, AFailedReplyIsLoggedAndReportedWithOnlyItsReason) {
  auto fake = std::make_shared<FakeProvider>();
  fake->fail_always_ = true;
  auto f = with_fake(fake);
  Events events(*f.harness);
  log::CaptureSink logs(log::Level::Warn);
  fake->deliver(fake->message("web", "alice", "p1"));
  auto got = events.until("error");
  // The reason is the whole payload. A listener cannot tell from this event which thread or
  // message it concerns.
  EXPECT_EQ(json::dump(got.back()), R"({"kind":"error","reason":"provider error: attempt 3 failed"})");
  EXPECT_EQ(fake->attempts().size(), 3u);
  auto records = logs.records();
  // One warning for the whole request, so the two earlier failures are not logged at this level.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kelvo_agents_channel_harness::outbound");
  EXPECT_EQ(records[0].message, "outbound failed");
  EXPECT_EQ(records[0].fields, (std::vector<log::Field>{{"channel", "web"}, {"error", "provider error: attempt 3 failed"}}));
  run(f.harness->shutdown());
}

TEST(OutboundWorker, AttachmentsOnATextChannelAreRefusedBeforeTheProvider) {
  // The administrative send checks first.
  auto f = with_fake();
  auto sent = run(f.harness->send("web#alice", MessageContent::attachment("m1", "image/png")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "capability disabled on this channel: attachments");
  // The kind is checked beside the text so that callers can branch on it without parsing the
  // message.
  EXPECT_EQ(sent.error().kind(), ChannelErrc::CapabilityDisabled);

  // A reply with an attachment reaches the worker, which checks again.
  auto h = make_harness();
  auto fake = std::make_shared<FakeProvider>();
  ASSERT_TRUE(run(h->attach(fake, summary_for("web"))));
  // Shaped so that reply_from_output reads it as an attachment. The inbound side passes it on, and
  // it gets as far as the worker.
  json::Value output = {{"content", {{"kind", "attachment"}, {"media_ref", "m1"}, {"mime", "image/png"}}}};
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::replying(output)))));
  Events events(*h);
  fake->deliver(fake->message("web", "alice", "p1"));
  auto got = events.until("error");
  EXPECT_EQ(got.back()["reason"], "capability disabled on this channel: attachments");
  // Neither provider saw an attempt, so a refused message is not sent and does not go through the
  // retries.
  EXPECT_TRUE(f.provider->attempts().empty());
  EXPECT_TRUE(fake->attempts().empty());
  run(f.harness->shutdown());
  run(h->shutdown());
}

TEST(OutboundWorker, AChannelThatAllowsAttachmentsSendsThem) {
  Capabilities caps = Capabilities::text_only();
  // Attachments are off in text_only and have to be switched on. The mix below has text as well,
  // but it is the attachment in it that needs the capability.
  caps.attachments = true;
  auto f = with_fake(std::make_shared<FakeProvider>(), {}, caps);
  auto sent = run(f.harness->send("web#alice", MessageContent::mixed({MessageContent::text("see"),
                                                                      MessageContent::attachment("m1", "image/png")})));
  ASSERT_TRUE(sent) << sent.error().display();
  run(f.harness->shutdown());
}

TEST(AdministrativeSend, FailsForUnknownThreadsAndDetachedChannels) {
  auto f = with_fake();
  auto unknown = run(f.harness->send("web#nobody", MessageContent::text("x")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown thread: web#nobody");
  // Detaching removes the channel but leaves web#alice open, so the next send gets past the thread
  // lookup and fails at the channel.
  ASSERT_TRUE(run(f.harness->detach("web")));
  // The summary is still stored; the channel map no longer has the channel.
  auto detached = run(f.harness->send("web#alice", MessageContent::text("x")));
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().display(), "unknown channel: web");
  EXPECT_TRUE(f.provider->attempts().empty());
  run(f.harness->shutdown());
}

TEST(AdministrativeSend, AThreadWhoseChannelSummaryIsMissingIsOnAnUnknownChannel) {
  auto store = std::make_shared<FlakyStore>();
  auto f = with_fake(std::make_shared<FakeProvider>(), with_store(store));
  // Removed behind the harness's back, directly in the inner store. The provider is still
  // attached, so the missing summary alone causes the failure.
  run(store->inner->remove_channel("web"));
  auto sent = run(f.harness->send("web#alice", MessageContent::text("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "unknown channel: web");
  // The summary is still gone, but a failed read is reported as a store error and not taken to
  // mean that the channel does not exist.
  store->fail("get_channel");
  EXPECT_EQ(run(f.harness->send("web#alice", MessageContent::text("x"))).error().display(), "store error: disk gone");
  store->heal();
  run(f.harness->shutdown());
}

// The two errors mark two stages. The first request was taken from the queue and its answer was
// lost with the worker; the second could not be queued, because the receiving end was gone.
TEST(AdministrativeSend, AWorkerThatDiesAnswersWithDroppedReplyThenAClosedQueue) {
  auto fake = std::make_shared<FakeProvider>();
  fake->throw_on_send_ = true;
  auto f = with_fake(fake);
  auto first = run(f.harness->send("web#alice", MessageContent::text("x")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "transport error: outbound worker dropped reply");
  auto second = run(f.harness->send("web#alice", MessageContent::text("y")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "transport error: outbound queue closed");
  // Detaching does not report how the worker ended.
  EXPECT_TRUE(run(f.harness->detach("web")));
  run(f.harness->shutdown());
}

TEST(AdministrativeSend, ARecordingFailureIsTheOutcomeAndPublishesNothing) {
  auto store = std::make_shared<FlakyStore>();
  auto f = with_fake(std::make_shared<FakeProvider>(), with_store(store));
  Events events(*f.harness);
  // Recording follows the send, so this failure comes when the provider already has the message.
  // The caller gets an error for a message that was delivered.
  store->fail("append_message");
  auto sent = run(f.harness->send("web#alice", MessageContent::text("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "store error: disk gone");
  EXPECT_EQ(f.provider->attempts().size(), 1u);  // delivered all the same
  EXPECT_TRUE(events.quiet());
  store->heal();
  // The key lookup comes before the send. When it fails the worker cannot rule out a repeat, so it
  // stops there and the attempt count stays at 1.
  store->fail("find_by_idempotency_key");
  EXPECT_EQ(run(f.harness->send("web#alice", MessageContent::text("x"))).error().display(), "store error: disk gone");
  EXPECT_EQ(f.provider->attempts().size(), 1u);
  store->heal();
  run(f.harness->shutdown());
}

// A fresh send passes on the provider's id and time. A request answered from the store gets a time
// made up at that moment instead.
TEST(AdministrativeSend, TheReceiptIsTheProvidersOwn) {
  auto f = with_fake();
  const auto before = std::chrono::system_clock::now();
  auto sent = run(f.harness->send("web#alice", MessageContent::text("x"))).value();
  EXPECT_EQ(sent.provider_msg_id, "fake-1");
  EXPECT_GE(sent.sent_at, before);
  run(f.harness->shutdown());
}

// The worker driven directly, over a hand-made harness state and queue.
struct Worker {
  std::shared_ptr<HarnessState> state;
  std::shared_ptr<InMemoryChannelStore> store = InMemoryChannelStore::create();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // Optional so that a test can drop the sender with reset(). It is the only one, so dropping it
  // closes the queue, and the worker ends when it has emptied it.
  std::optional<OutboundSender> queue;
  runtime::JoinHandle<void> task;
  std::shared_ptr<ChannelEventStream> events;

  // The order matters at the end: the event stream is subscribed and the channel summary stored
  // before the worker starts, so no event is missed and the capability check finds its summary.
  Worker() {
    auto [etx, erx] = runtime::broadcast::channel<ChannelEvent>(kEventCapacity).value();
    auto [itx, irx] = runtime::mpsc::channel<InboundMessage>(4);
    state = std::make_shared<HarnessState>(test_pool().executor(), std::nullopt, 200, store, std::move(etx),
                                           std::move(itx), nullptr);
    events = std::make_shared<ChannelEventStream>(state->events.subscribe());
    run(store->put_channel(summary_for("web")));
    auto [otx, orx] = runtime::mpsc::channel<OutboundRequest>(kOutboundQueueCapacity);
    queue.emplace(std::move(otx));
    task = spawn_outbound_worker(state, provider, "web", std::move(orx));
  }

  // Queues a request and returns the receiver without waiting for the answer, so a test can line
  // up several. The call blocks only while the queue is full.
  runtime::oneshot::Receiver<OutboundReply> request(std::string key, std::string text) {
    auto [tx, rx] = runtime::oneshot::channel<OutboundReply>();
    OutboundRequest r{std::move(tx), "web", "web#alice", "alice", std::move(key), std::nullopt, MessageContent::text(std::move(text))};
    EXPECT_TRUE(queue->send_blocking(std::move(r)));
    // The move is needed: rx is a structured binding, which a return statement does not move by
    // itself.
    return std::move(rx);
  }
};

TEST(OutboundWorkerQueue, AKeyAlreadySentIsAnsweredFromTheStoreWithoutSending) {
  Worker w;
  // Stands for an earlier send: an outbound record with the key admin-k, to which the provider
  // gave the id mem-41.
  run(w.store->append_message(StoredMessage::create("web#alice", MessageDirection::Outbound, MessageContent::text("old"),
                                                    "mem-41", "admin-k")));
  const auto before = std::chrono::system_clock::now();
  auto reply = w.request("admin-k", "again").recv_blocking().value();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->provider_msg_id, "mem-41");
  EXPECT_GE(reply->sent_at, before);  // stamped now
  EXPECT_TRUE(w.provider->attempts().empty());
  // Still the one old record. The repeat is neither sent nor stored again.
  EXPECT_EQ(run(w.store->list_messages("web#alice", 0)).value().size(), 1u);
  // The same key in another thread is another message.
  auto [tx, rx] = runtime::oneshot::channel<OutboundReply>();
  ASSERT_TRUE(w.queue->send_blocking(
      OutboundRequest{std::move(tx), "web", "web#bob", "bob", "admin-k", std::nullopt, MessageContent::text("hi")}));
  // fake-1 is the provider's first id, so the request for web#alice did not reach it.
  EXPECT_EQ(rx.recv_blocking().value()->provider_msg_id, "fake-1");
  auto e = run(runtime::timeout(5s, w.events->next()));
  ASSERT_TRUE(e && *e);
  // The first event on the stream belongs to web#bob, so the request answered from the store
  // published none.
  EXPECT_EQ(std::get<events::MessageSent>(**e).thread_id, "web#bob");
  w.queue.reset();
  EXPECT_TRUE(w.task.join_blocking());
}

TEST(OutboundWorkerQueue, RequestsLeaveInQueueOrderEvenWhenRetriedAndAllQueuedOnesSurviveClosing) {
  Worker w;
  w.provider->fail_first_ = 1;  // the first request is retried
  std::vector<runtime::oneshot::Receiver<OutboundReply>> replies;
  // The replies are kept and read after the worker has ended. Reading each one here would leave a
  // single request in the queue at a time and prove nothing about order.
  for (int i = 0; i < 4; ++i) replies.push_back(w.request("k" + std::to_string(i), "m" + std::to_string(i)));
  // Closed with everything still queued: the worker sends it all, then ends.
  w.queue.reset();
  // Joining first means that the attempts and the store are final when they are read below.
  EXPECT_TRUE(w.task.join_blocking());
  std::vector<std::string> texts;
  for (const auto& a : w.provider->attempts()) texts.push_back(a.message.content.as_text());
  // m0 appears twice in a row: the worker retries a request in place and holds back the later ones
  // until it is settled.
  EXPECT_EQ(texts, (std::vector<std::string>{"m0", "m0", "m1", "m2", "m3"}));
  for (auto& r : replies) EXPECT_TRUE(r.recv_blocking().value());
  // Four records for five attempts, as the failed one is not stored.
  EXPECT_EQ(run(w.store->list_messages("web#alice", 0)).value().size(), 4u);
}

TEST(OutboundWorkerQueue, WithoutASummaryTheCapabilityCheckIsSkipped) {
  Worker w;
  // The worker is already running, so the summary must be read for each request for this removal
  // to count. With the text-only summary in place the attachment below would be refused, and an
  // administrative send without a summary fails as an unknown channel.
  run(w.store->remove_channel("web"));
  auto [tx, rx] = runtime::oneshot::channel<OutboundReply>();
  ASSERT_TRUE(w.queue->send_blocking(OutboundRequest{std::move(tx), "web", "web#alice", "alice", "k", std::nullopt,
                                                     MessageContent::attachment("m", "image/png")}));
  EXPECT_TRUE(rx.recv_blocking().value());
  w.queue.reset();
  EXPECT_TRUE(w.task.join_blocking());
}

// The receiver of k1 is destroyed at the end of its block, possibly before the worker gets to the
// request. Answering it then fails, and the worker must ignore that, or k2 would get no answer.
TEST(OutboundWorkerQueue, AnAnswerNobodyWaitsForIsDroppedAndTheWorkerGoesOn) {
  Worker w;
  { auto abandoned = w.request("k1", "a"); }
  auto kept = w.request("k2", "b");
  EXPECT_TRUE(kept.recv_blocking().value());
  // Two attempts: the abandoned message is still sent, since losing the receiver does not cancel
  // the request.
  EXPECT_EQ(w.provider->attempts().size(), 2u);
  w.queue.reset();
  EXPECT_TRUE(w.task.join_blocking());
}

}  // namespace
}  // namespace kelvo::channel_harness::testing
