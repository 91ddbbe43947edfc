// Attaching and detaching channels, opening and closing threads, listings, shutdown and the
// events each of them emits.
#include "channel_harness/harness.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/semver.hpp"
#include "core/time.hpp"
#include "support.hpp"

namespace kelvo::channel_harness::testing {
namespace {

TEST(ChannelHarnessAttach, EmitsProviderConnectedAndRegistersTheSummary) {
  auto h = make_harness();
  // Subscribed before the attach, because a stream does not see events emitted before it was made.
  Events events(*h);
  attach_memory(*h, "c1");
  json::Value e = events.next();
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"channel_id", "kind", "provider"}));
  EXPECT_EQ(e["kind"], "provider_connected");
  EXPECT_EQ(e["provider"], "memory");
  EXPECT_EQ(e["channel_id"], "c1");
  auto channels = run(h->list_channels()).value();
  ASSERT_EQ(channels.size(), 1u);
  // An absent config is written as null here, unlike the absent ids and captions of messages,
  // which are left out.
  EXPECT_EQ(json::dump(channels[0].to_json()),
            R"({"capabilities":{"attachments":false,"reactions":false,"text":true,"threads_native":false,)"
            R"("typing":false,"voice":false},"config":null,"id":"c1","kind":"memory"})");
  // channel_ids lists what is attached now, while list_channels reads stored summaries; the two
  // differ after a detach or a failed start.
  EXPECT_EQ(h->channel_ids(), (std::vector<std::string>{"c1"}));

  // A custom kind shows its name in the event.
  auto fake = std::make_shared<FakeProvider>(ChannelKind::custom("sms"));
  ASSERT_TRUE(run(h->attach(fake, summary_for("s1", Capabilities::text_only(), ChannelKind::custom("sms")))));
  // The memory kind is written as a plain string, a custom one as an object with its name under
  // "custom".
  EXPECT_EQ(json::dump(events.next()["provider"]), R"({"custom":"sms"})");
  run(h->shutdown());
}

TEST(ChannelHarnessAttach, ASecondProviderForAnAttachedIdIsRefusedAndTheFirstKeepsDelivering) {
  auto h = make_harness();
  auto first = attach_memory(*h, "web");
  auto target = ScriptedCallable::echo();
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(target))));
  // Made after the attach and the open, so the message event checked below must come from the push
  // and not from the setup.
  Events events(*h);
  auto second = memory_provider("web");
  auto r = run(h->attach(second, summary_for("web")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "duplicate channel: web");
  push(*first, "alice", "p1");
  EXPECT_EQ(events.next()["kind"], "message_received");
  // The refused provider was never started: it can still be attached elsewhere.
  auto other = make_harness();
  // The proof rests on an in-memory provider accepting a single start: had the refusal come after
  // start, this would fail with "already started".
  EXPECT_TRUE(run(other->attach(second, summary_for("web"))));
  run(h->shutdown());
  run(other->shutdown());
}

TEST(ChannelHarnessAttach, AFailedStartKeepsTheSummaryButAttachesNothing) {
  auto h = make_harness();
  Events events(*h);
  auto fake = std::make_shared<FakeProvider>();
  fake->start_error_ = ChannelError::config("no token");
  auto r = run(h->attach(fake, summary_for("tg")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config error: no token");
  // The summary is put into the store before the provider starts, and a failed start does not take
  // it back, so one is stored while nothing is attached.
  EXPECT_EQ(run(h->list_channels()).value().size(), 1u);
  EXPECT_TRUE(h->channel_ids().empty());
  EXPECT_TRUE(events.quiet());
  run(h->shutdown());
}

TEST(ChannelHarnessAttach, AFailedSummaryStoreStartsNothing) {
  auto store = std::make_shared<FlakyStore>();
  // The store step comes before start in attach, so its failure must leave the provider untouched.
  store->fail("put_channel");
  auto h = make_harness(with_store(store));
  auto p = memory_provider("web");
  auto r = run(h->attach(p, summary_for("web")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "store error: disk gone");
  EXPECT_TRUE(h->channel_ids().empty());
  // The provider was not started: it attaches once the store works.
  store->heal();
  EXPECT_TRUE(run(h->attach(p, summary_for("web"))));
  run(h->shutdown());
}

TEST(ChannelHarnessAttach, PublishesTheChannelWhenARegistryIsSet) {
  auto registry = std::make_shared<registry::Registry>();
  auto h = make_harness([&] {
    ChannelHarnessConfig c;
    c.registry = registry;
    return c;
  }());
  // Taken before the attach as a lower bound; both times are in milliseconds and may be equal.
  const auto before = static_cast<std::int64_t>(time::now_ms());
  attach_memory(*h, "web");
  // The record is found under the channel id and version 0.1.0, with the summary's JSON as
  // payload.
  auto record = registry->get(registry::ArtifactKind::Channel, "web", semver::parse("0.1.0").value());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload, summary_for("web").to_json());
  EXPECT_GE(record->published_at_ms, before);
  EXPECT_EQ(record->baseline_pass_rate, std::nullopt);
  EXPECT_EQ(record->current_pass_rate, std::nullopt);
  run(h->shutdown());
  // Without a registry nothing is published anywhere (and nothing fails).
  auto plain = make_harness();
  attach_memory(*plain, "web");
  run(plain->shutdown());
}

TEST(ChannelHarnessAttach, AReplacedConcurrentAttachHasItsDeliveryAndWorkerStopped) {
  auto h = make_harness();
  // A gate each: a Notify keeps one permit, so two releases of one shared gate can reach a
  // single waiter that has not registered yet and leave the other waiting for ever.
  auto a = std::make_shared<FakeProvider>();
  auto b = std::make_shared<FakeProvider>();
  a->start_gate_ = std::make_shared<runtime::Notify>();
  b->start_gate_ = std::make_shared<runtime::Notify>();
  // Both pass the duplicate check, then wait inside start.
  auto first = runtime::spawn(test_pool(), h->attach(a, summary_for("web")));
  auto second = runtime::spawn(test_pool(), h->attach(b, summary_for("web")));
  // Neither gate may open before both have entered start. If one attach finished earlier, the
  // other would be refused as a duplicate and no replacement would take place.
  a->wait_start_entered();
  b->wait_start_entered();
  a->start_gate_->notify_one();
  b->start_gate_->notify_one();
  ASSERT_TRUE(first.join_blocking().value());
  ASSERT_TRUE(second.join_blocking().value());
  // The attach that finished last owns the channel; the other one's delivery is stopped.
  EXPECT_EQ(h->channel_ids(), (std::vector<std::string>{"web"}));
  // Which attach finishes last depends on scheduling, so the test asks that exactly one was
  // stopped and takes the other as live.
  EXPECT_NE(a->stopped(), b->stopped());
  auto& live = a->stopped() ? *b : *a;
  live.deliver(live.message("web", "alice", "p1"));
  ASSERT_TRUE(run(h->detach("web")));
  // Detach stops the provider that owned the channel; the replaced one was stopped already.
  EXPECT_TRUE(a->stopped() && b->stopped());
  run(h->shutdown());
}

TEST(ChannelHarnessDetach, EndsDeliveryEmitsDisconnectedAndAllowsAFreshProvider) {
  auto h = make_harness();
  auto p = attach_memory(*h, "web");
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  Events events(*h);
  ASSERT_TRUE(run(h->detach("web")));
  json::Value e = events.next();
  EXPECT_EQ(json::dump(e), R"({"channel_id":"web","kind":"provider_disconnected","provider":"memory","reason":"detached"})");
  // Delivery has ended: the provider refuses pushes and a second start.
  auto pushed = p->push_inbound(p->text_message("alice", "p1", "hi"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), "transport error: memory inbox closed");
  // The id is free again, so this attach gets as far as start, which refuses, and the channel
  // stays unattached.
  auto again = run(h->attach(p, summary_for("web")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "provider error: InMemoryProvider already started");
  EXPECT_TRUE(h->channel_ids().empty());
  // The summary and the thread stay.
  EXPECT_EQ(run(h->list_channels()).value().size(), 1u);
  EXPECT_EQ(run(h->list_threads("web")).value().size(), 1u);
  auto fresh = attach_memory(*h, "web");
  // The thread was not reopened. It outlived the detach, so a message through the fresh provider
  // runs a turn on it.
  push(*fresh, "alice", "p2");
  EXPECT_EQ(events.until("turn_completed").back()["output_summary"], "re: hi");
  run(h->shutdown());
}

TEST(ChannelHarnessDetach, AnIdThatIsNotAttachedIsUnknown) {
  auto h = make_harness();
  Events events(*h);
  auto r = run(h->detach("ghost"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unknown channel: ghost");
  EXPECT_TRUE(events.quiet());
  run(h->shutdown());
}

TEST(ChannelHarnessThreads, OpenOnAnUnattachedChannelFailsAndEmitsNothing) {
  auto h = make_harness();
  Events events(*h);
  auto r = run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unknown channel: web");
  EXPECT_TRUE(events.quiet());
  EXPECT_TRUE(run(h->list_threads("web")).value().empty());
  run(h->shutdown());
}

TEST(ChannelHarnessThreads, OpeningTwiceSharesOneRecordSwapsTheTargetAndKeepsHistory) {
  auto h = make_harness();
  auto p = attach_memory(*h, "mem");
  Events events(*h);
  auto first = run(h->open_thread("mem", "a#b", ThreadTarget::of_callable(ScriptedCallable::replying("one", "first"))));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "mem#a#b");
  EXPECT_EQ(json::dump(events.next()), R"({"channel_id":"mem","kind":"thread_opened","peer":"a#b","thread_id":"mem#a#b"})");
  push(*p, "a#b", "p1");
  events.until("turn_completed");
  // Two entries, the user's message and the reply. Reading right after turn_completed relies on
  // both being recorded before that event is emitted.
  EXPECT_EQ(first->snapshot().history.size(), 2u);

  auto second = run(h->open_thread("mem", "a#b", ThreadTarget::of_callable(ScriptedCallable::replying("two", "second"))));
  ASSERT_TRUE(second);
  // The first turn still has its message_sent event to come, so until is needed here to skip ahead
  // to the second thread_opened.
  EXPECT_EQ(events.until("thread_opened").back()["thread_id"], "mem#a#b");
  // Both references hold one and the same record, so the first one sees the new target, and the
  // history survives the reopening.
  EXPECT_EQ(first->record(), second->record());
  EXPECT_EQ(first->snapshot().target.label(), "second");
  EXPECT_EQ(second->snapshot().history.size(), 2u);
  push(*p, "a#b", "p2");
  EXPECT_EQ(events.until("turn_completed").back()["output_summary"], "two");
  run(h->shutdown());
}

TEST(ChannelHarnessThreads, CloseEmitsForAnyIdAndRefsStayReadable) {
  auto h = make_harness();
  attach_memory(*h, "web");
  auto ref = run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))).value();
  Events events(*h);
  // Closing an id that was never opened succeeds and emits the same event as a real close, so the
  // event alone does not prove that a thread existed.
  ASSERT_TRUE(run(h->close_thread("never#opened")));
  EXPECT_EQ(json::dump(events.next()), R"({"kind":"thread_closed","reason":"closed","thread_id":"never#opened"})");
  ASSERT_TRUE(run(h->close_thread("web#alice")));
  EXPECT_EQ(events.next()["thread_id"], "web#alice");
  EXPECT_TRUE(run(h->list_threads("web")).value().empty());
  // The reference keeps the shared record alive after the harness and the store have let go of it.
  EXPECT_EQ(ref.id(), "web#alice");
  // Closed: an administrative send no longer finds it.
  auto sent = run(h->send("web#alice", MessageContent::text("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "unknown thread: web#alice");
  run(h->shutdown());
}

TEST(ChannelHarnessThreads, StoreFailuresAreReturnedWithoutEvents) {
  auto store = std::make_shared<FlakyStore>();
  auto h = make_harness(with_store(store));
  attach_memory(*h, "web");
  Events events(*h);
  store->fail("put_thread");
  auto opened = run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo())));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "store error: disk gone");
  // The thread is live all the same: a send finds it.
  store->heal();
  EXPECT_TRUE(run(h->send("web#alice", MessageContent::text("x"))));
  // This is the first event since the stream was made, which also shows that the failed open
  // emitted no thread_opened.
  EXPECT_EQ(events.next()["kind"], "message_sent");

  // The thread leaves the harness before the store is asked to remove it, so a store failure is
  // reported but the thread is closed to sends.
  store->fail("remove_thread");
  auto closed = run(h->close_thread("web#alice"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "store error: disk gone");
  EXPECT_TRUE(events.quiet());
  // Already gone from the harness.
  EXPECT_EQ(run(h->send("web#alice", MessageContent::text("x"))).error().display(), "unknown thread: web#alice");

  // The failures add up until heal, and each listing reads the store, so all three calls report
  // it.
  store->fail("list_channels");
  store->fail("list_threads");
  store->fail("list_messages");
  EXPECT_EQ(run(h->list_channels()).error().display(), "store error: disk gone");
  EXPECT_EQ(run(h->list_threads("web")).error().display(), "store error: disk gone");
  EXPECT_EQ(run(h->list_messages("web#alice", 0)).error().display(), "store error: disk gone");
  store->heal();
  run(h->shutdown());
}

TEST(ChannelHarnessEvents, AStreamMadeAfterAnEventDoesNotSeeIt) {
  auto h = make_harness();
  attach_memory(*h, "web");
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  // Connecting and opening have already emitted their events, so the first one seen here must be
  // the close.
  Events late(*h);
  ASSERT_TRUE(run(h->close_thread("web#alice")));
  EXPECT_EQ(late.next()["kind"], "thread_closed");
  run(h->shutdown());
}

TEST(ChannelHarnessEvents, StreamsEndOnceTheHarnessAndItsTasksAreGone) {
  auto h = make_harness();
  attach_memory(*h, "web");
  auto stream = h->subscribe();
  ASSERT_TRUE(run(h->shutdown()));
  // Two layers: the outer value fails when the 5 s ran out, the inner one is empty when the stream
  // has ended.
  auto disconnected = run(runtime::timeout(5s, stream->next()));
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ(event_kind_name(**disconnected), "provider_disconnected");
  // Shutdown alone does not end the stream, since a channel attached later can still emit; the
  // harness itself has to go.
  h.reset();
  for (int i = 0; i < 2; ++i) {
    auto e = run(runtime::timeout(5s, stream->next()));
    ASSERT_TRUE(e) << "the stream did not end";
    EXPECT_EQ(*e, std::nullopt);
  }
}

// The kinds a stream gives until it ends; "<still open>" last when it has not ended 5 s after
// its latest event.
std::vector<std::string> kinds_until_the_end(ChannelEventStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    // Three outcomes: a timeout leaves a marker and gives up, an empty event is the end of the
    // stream, and any other adds its kind and waits again with a new 5 s.
    auto e = run(runtime::timeout(5s, stream.next()));
    if (!e) {
      out.push_back("<still open>");
      return out;
    }
    if (!*e) return out;
    out.push_back(std::string(event_kind_name(**e)));
  }
}

TEST(ChannelHarnessRelease, TheLastReleaseShutsTheHarnessDownAndItsStreamsEnd) {
  auto h = make_harness();
  auto p = attach_memory(*h, "web");
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  auto stream = h->subscribe();
  // Released by one holder while another still has it: it keeps running.
  HarnessPtr other = h;
  h.reset();
  push(*p, "alice", "p1");
  std::vector<std::string> turn;
  // Collects one turn up to message_sent. The cap of 8 kinds stops the loop if other events keep
  // coming without it.
  while (turn.size() < 8 && (turn.empty() || turn.back() != "message_sent")) {
    auto e = run(runtime::timeout(5s, stream->next()));
    ASSERT_TRUE(e && *e) << "the turn did not run";
    turn.push_back(std::string(event_kind_name(**e)));
  }
  EXPECT_EQ(turn, (std::vector<std::string>{"message_received", "turn_started", "turn_completed", "message_sent"}));

  // No shutdown was called: dropping the last holder has to detach the channel, which gives the
  // one remaining event, and then end the stream.
  other.reset();
  EXPECT_EQ(kinds_until_the_end(*stream), (std::vector<std::string>{"provider_disconnected"}));
  auto again = run(runtime::timeout(5s, stream->next()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  auto pushed = p->push_inbound(p->text_message("alice", "p2", "hi"));
  ASSERT_FALSE(pushed) << "the provider still delivers";
  EXPECT_EQ(pushed.error().display(), "transport error: memory inbox closed");
}

TEST(ChannelHarnessRelease, AChannelAttachedAfterShutdownIsDetachedByTheRelease) {
  auto h = make_harness();
  ASSERT_TRUE(run(h->shutdown()));
  // Attaching still works after shutdown, so the release has to detach again and may not rely on
  // the earlier shutdown having done it.
  attach_memory(*h, "late");
  auto stream = h->subscribe();
  h.reset();
  EXPECT_EQ(kinds_until_the_end(*stream), (std::vector<std::string>{"provider_disconnected"}));
}

TEST(ChannelHarnessShutdown, DetachesEveryChannelStopsTheInboundTaskAndCanBeRepeated) {
  auto h = make_harness();
  attach_memory(*h, "a");
  attach_memory(*h, "b");
  Events events(*h);
  ASSERT_TRUE(run(h->shutdown()));
  auto first = events.next();
  auto second = events.next();
  EXPECT_EQ(first["kind"], "provider_disconnected");
  EXPECT_EQ(second["kind"], "provider_disconnected");
  // Channels are detached one after the other, here "a" before "b"; the test of a failing detach
  // builds on that order.
  EXPECT_EQ(first["channel_id"], "a");
  EXPECT_EQ(second["channel_id"], "b");
  EXPECT_TRUE(h->channel_ids().empty());
  ASSERT_TRUE(run(h->shutdown()));
  EXPECT_TRUE(events.quiet());

  // Nothing takes messages in any more: a provider attached now finds the queue closed.
  auto late = attach_memory(*h, "c");
  // Attaching and opening still succeed after shutdown; it is the intake of messages that has
  // ended.
  ASSERT_TRUE(run(h->open_thread("c", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  EXPECT_EQ(events.next()["kind"], "provider_connected");
  auto pushed = late->push_inbound(late->text_message("alice", "p1", "hi"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), "transport error: memory inbox closed");
  EXPECT_EQ(run(h->list_threads("c")).value().size(), 1u);
  ASSERT_TRUE(run(h->shutdown()));
}

TEST(ChannelHarnessShutdown, AFailingDetachStopsItLeavingLaterChannelsAttached) {
  auto h = make_harness();
  auto slow = std::make_shared<FakeProvider>();
  // Holds back the end of this provider's delivery until notified, which keeps the detach of "a"
  // waiting.
  slow->delivery_end_ = std::make_shared<runtime::Notify>();
  ASSERT_TRUE(run(h->attach(slow, summary_for("a"))));
  attach_memory(*h, "b");
  auto p = attach_memory(*h, "c");
  ASSERT_TRUE(run(h->open_thread("c", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  // Shutdown waits inside the detach of "a" while "b" is detached from elsewhere.
  auto shutting = runtime::spawn(test_pool(), h->shutdown());
  while (!slow->stopped()) std::this_thread::sleep_for(1ms);
  // Shutdown works through ids it gathered before this point. "a" finishes, "b" is no longer
  // attached and gives unknown channel, and "c" is not reached.
  ASSERT_TRUE(run(h->detach("b")));
  slow->delivery_end_->notify_one();
  auto r = shutting.join_blocking().value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unknown channel: b");
  EXPECT_EQ(h->channel_ids(), (std::vector<std::string>{"c"}));
  // The inbound task still runs.
  Events events(*h);
  push(*p, "alice", "p1");
  EXPECT_EQ(events.until("turn_completed").back()["output_summary"], "re: hi");
  // With "b" out of the way, a second shutdown completes.
  ASSERT_TRUE(run(h->shutdown()));
}

}  // namespace
}  // namespace kelvo::channel_harness::testing
