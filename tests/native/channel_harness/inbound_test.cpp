// The inbound loop: de-duplication, thread lookup and creation, the turn, the reply, and the
// events and log records of each step.
#include "channel_harness/inbound.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support.hpp"

namespace kelvo::channel_harness::testing {
namespace {

// An adapter whose answers the test sets.
class FakeAdapter final : public ChannelAdapter {
 public:
  // The id is recorded before the error check, so a refused message still shows up in applied.
  Task<ChannelResult<void>> apply(InboundMessage message) override {
    applied.push_back(message.provider_msg_id);
    if (apply_error) co_return *apply_error;
    co_return ChannelResult<void>();
  }
  bool wants_reply() override { return want; }
  // Keeps the callable's output and returns the preset reply whatever that output was, so the size
  // of outputs tells how often a turn got past the callable.
  std::optional<MessageContent> reply_content(const json::Value& output) override {
    outputs.push_back(output);
    return reply;
  }

  // These fields have no lock. The test changes them between turns, after the last event it
  // expects from the previous turn has arrived.
  std::optional<ChannelError> apply_error;
  bool want = true;
  std::optional<MessageContent> reply;
  std::vector<std::string> applied;
  std::vector<json::Value> outputs;
};

// Holds on to the provider and the target beside the harness, so that a test can push messages in
// and then look at what the callable was given.
struct Setup {
  HarnessPtr harness;
  std::shared_ptr<InMemoryProvider> provider;
  std::shared_ptr<ScriptedCallable> target;
};

// Opens web#alice before it returns, so a test that subscribes afterwards does not see
// thread_opened in its event list. The check is an EXPECT because a gtest ASSERT cannot be used in
// a function that returns a value.
Setup open_web(std::shared_ptr<ScriptedCallable> target = ScriptedCallable::echo(), ChannelHarnessConfig config = {}) {
  Setup s{make_harness(std::move(config)), nullptr, target};
  s.provider = attach_memory(*s.harness, "web");
  EXPECT_TRUE(run(s.harness->open_thread("web", "alice", ThreadTarget::of_callable(target))));
  return s;
}

std::vector<std::string> kinds_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.is_null() ? "<none>" : e["kind"].get<std::string>());
  return out;
}

TEST(InboundLoop, AnAnsweredMessageReportsEachStepInOrder) {
  auto s = open_web();
  // The subscription has to exist before the push, or the first events of the turn could be
  // missed.
  Events events(*s.harness);
  push(*s.provider, "alice", "p1", "hello");
  auto got = events.until("message_sent");
  // An ASSERT, because the lines below index into got and need all four events.
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"message_received", "turn_started", "turn_completed", "message_sent"}));
  // The id is generated by the harness, so it is read from the first event and the other events
  // and the store are compared against it.
  const std::string message_id = got[0]["message_id"].get<std::string>();
  EXPECT_EQ(got[0], (json::Value{{"kind", "message_received"}, {"thread_id", "web#alice"}, {"message_id", message_id},
                                 {"peer", "alice"}, {"summary", "hello"}}));
  EXPECT_EQ(got[1]["message_id"], message_id);
  EXPECT_EQ(got[2]["output_summary"], "re: hello");
  // message_sent names the outbound record, not the inbound message.
  EXPECT_NE(got[3]["message_id"], message_id);
  EXPECT_EQ(got[3]["provider_msg_id"], "mem-0");
  // A limit of 0 lists the whole thread, oldest first: the inbound message at index 0, the reply
  // at index 1.
  auto stored = run(s.harness->list_messages("web#alice", 0)).value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, message_id);
  EXPECT_EQ(stored[1].id, got[3]["message_id"].get<std::string>());
  EXPECT_EQ(stored[1].content, MessageContent::text("re: hello"));
  run(s.harness->shutdown());
}

// A tool error does not cut the turn short. The error event comes between turn_started and
// turn_completed, and the turn then ends with an empty summary because there is no output to reply
// with.
TEST(InboundLoop, AFailingCallableReportsAnErrorAndStillCompletesTheTurn) {
  auto failing = std::make_shared<ScriptedCallable>(
      [](const json::Value&) -> Result<json::Value> { return AgentError::tool("search down"); });
  auto s = open_web(failing);
  Events events(*s.harness);
  push(*s.provider, "alice", "p1");
  auto got = events.until("turn_completed");
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"message_received", "turn_started", "error", "turn_completed"}));
  // This error carries the thread and message ids because it arises inside a turn. Errors raised
  // before a message is recorded carry a reason and no ids.
  EXPECT_EQ(keys_of(got[2]), (std::vector<std::string>{"kind", "message_id", "reason", "thread_id"}));
  EXPECT_EQ(got[2]["reason"], "tool invocation failed: search down");
  EXPECT_EQ(got[2]["message_id"], got[0]["message_id"]);
  EXPECT_EQ(got[3]["output_summary"], "");
  EXPECT_TRUE(events.quiet());  // nothing is sent
  run(s.harness->shutdown());
}

TEST(InboundLoop, ADuplicateIsReportedOnceAndNotAnswered) {
  auto s = open_web();
  Events events(*s.harness);
  push(*s.provider, "alice", "p1");
  push(*s.provider, "alice", "p1");
  std::vector<json::Value> got;
  // Collects until 300 ms pass without an event, since no single kind marks the end here. The
  // counts below therefore do not depend on where the duplicate's event falls among those of the
  // first message's turn.
  for (json::Value e = events.next(); !e.is_null(); e = events.next(300ms)) got.push_back(e);
  const auto k = kinds_of(got);
  EXPECT_EQ(std::count(k.begin(), k.end(), "message_received"), 1);
  EXPECT_EQ(std::count(k.begin(), k.end(), "message_sent"), 1);
  ASSERT_EQ(std::count(k.begin(), k.end(), "message_duplicate"), 1);
  for (const auto& e : got) {
    if (e["kind"] == "message_duplicate") {
      // The event names the provider's id and has no message_id, as the second delivery gets no
      // record of its own.
      EXPECT_EQ(json::dump(e), R"({"kind":"message_duplicate","provider_msg_id":"p1","thread_id":"web#alice"})");
    }
  }
  // One input means the callable did not run for the second delivery.
  EXPECT_EQ(s.target->inputs().size(), 1u);
  run(s.harness->shutdown());
}

// This harness has no default target, so a message from a peer without an open thread cannot
// create one and fails at the lookup.
TEST(InboundLoop, AMessageOfAThreadNeverOpenedIsReportedLoggedAndNotRecorded) {
  auto h = make_harness();
  auto p = attach_memory(*h, "web");
  Events events(*h);
  // The sink must be in place before the push, or the warning could be written before anything
  // captures it.
  log::CaptureSink logs(log::Level::Warn);
  push(*p, "alice", "p1");
  json::Value e = events.next();
  EXPECT_EQ(json::dump(e), R"({"kind":"error","reason":"unknown thread: web#alice"})");
  // The records are read as soon as the error event has arrived, so the test relies on the loop
  // writing its log record before it publishes the event.
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kelvo_agents_channel_harness::inbound");
  EXPECT_EQ(records[0].message, "inbound handling failed");
  ASSERT_TRUE(records[0].field("error"));
  EXPECT_EQ(*records[0].field("error"), "unknown thread: web#alice");
  EXPECT_TRUE(run(h->list_messages("web#alice", 0)).value().empty());

  // Not marked seen: once the thread is open the same message is answered.
  auto target = ScriptedCallable::echo();
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(target))));
  // The same provider id as before. Had the failed attempt marked p1 as seen, this would come back
  // as message_duplicate and no turn would start.
  push(*p, "alice", "p1");
  EXPECT_EQ(kinds_of(events.until("turn_completed")),
            (std::vector<std::string>{"thread_opened", "message_received", "turn_started", "turn_completed"}));
  EXPECT_EQ(target->inputs().size(), 1u);
  run(h->shutdown());
}

TEST(InboundLoop, TheCallableSeesTheMessageTheThreadAndFixedBudgets) {
  auto s = open_web();
  Events events(*s.harness);
  push(*s.provider, "alice", "p1", "hello");
  // Waiting for the reply before pushing p2 ensures that the first exchange is in the history when
  // the second turn counts it.
  events.until("message_sent");
  push(*s.provider, "alice", "p2", "again");
  events.until("message_sent");
  auto inputs = s.target->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The text appears twice, in content as a structured value and in user as a plain string.
  // history_len is already 1 because the message joins the history before the callable runs.
  EXPECT_EQ(json::dump(inputs[0]),
            R"({"channel":{"id":"web","peer":"alice"},"content":{"kind":"text","text":"hello"},)"
            R"("provider_msg_id":"p1","thread":{"history_len":1,"id":"web#alice"},"user":"hello"})");
  // The first exchange and the new message.
  EXPECT_EQ(inputs[1]["thread"]["history_len"], 3);
  // Both calls get the same full budgets, so what one turn uses is not taken from the next.
  for (const auto& ctx : s.target->contexts()) {
    EXPECT_EQ(ctx.agent_id, std::nullopt);
    EXPECT_EQ(ctx.tokens.remaining, 64000u);
    EXPECT_EQ(ctx.time.remaining_ms, 120000u);
    EXPECT_EQ(ctx.money.remaining_micro_usd, 1000000u);
    EXPECT_EQ(ctx.iterations.remaining, 16u);
    EXPECT_TRUE(ctx.trace.empty());
  }
  run(s.harness->shutdown());
}

// The live thread's history grows with each turn, while the thread record in the store keeps the
// state it had when the thread was opened.
TEST(InboundLoop, TurnsChangeTheLiveThreadNotTheStoresCopy) {
  auto s = open_web();
  // Opening a thread that is already open returns a reference to the live one, which gives the
  // test a way to read its history.
  auto ref = run(s.harness->open_thread("web", "alice", ThreadTarget::of_callable(s.target))).value();
  Events events(*s.harness);
  push(*s.provider, "alice", "p1", "hello");
  events.until("message_sent");
  auto snapshot = ref.snapshot();
  ASSERT_EQ(snapshot.history.size(), 2u);
  EXPECT_EQ(snapshot.history[0], (HistoryMessage{Role::User, "hello"}));
  EXPECT_EQ(snapshot.history[1], (HistoryMessage{Role::Assistant, "re: hello"}));
  auto listed = run(s.harness->list_threads("web")).value();
  ASSERT_EQ(listed.size(), 1u);
  // Still 0 after a full exchange, because list_threads reads the stored record and a turn does
  // not write it back.
  EXPECT_EQ(listed[0].history_len, 0u);
  run(s.harness->shutdown());
}

TEST(InboundLoop, AThreadKeepsOnlyItsLatestHistoryEntries) {
  auto s = open_web();
  // Each message has its own provider id, otherwise de-duplication would drop the repeats and the
  // count of 300 would not be reached.
  for (int i = 0; i < 150; ++i) push(*s.provider, "alice", "p" + std::to_string(i), "m" + std::to_string(i));
  // Far more events than a stream keeps: wait on the store instead (150 in, 150 out).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The last of the 300 records is a reply, which is stored after its turn has finished. Once it
  // is there, the history is complete too.
  while (run(s.harness->list_messages("web#alice", 0)).value().size() < 300) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  auto ref = run(s.harness->open_thread("web", "alice", ThreadTarget::of_callable(s.target))).value();
  auto history = ref.snapshot().history;
  // 150 exchanges make 300 entries and the limit is 200, so the oldest 100 are dropped. Those are
  // the 50 exchanges m0 to m49, which leaves m50 at the front.
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front(), (HistoryMessage{Role::User, "m50"}));
  EXPECT_EQ(history.back(), (HistoryMessage{Role::Assistant, "re: m149"}));
  run(s.harness->shutdown());
}

TEST(InboundLoop, TheReplyCarriesATurnKeyAndAnswersTheInboundMessage) {
  auto h = make_harness();
  // The fake provider keeps every send attempt, so the outbound message can be checked as the
  // provider received it.
  auto fake = std::make_shared<FakeProvider>();
  ASSERT_TRUE(run(h->attach(fake, summary_for("web"))));
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  Events events(*h);
  fake->deliver(fake->message("web", "alice", "p1"));
  auto got = events.until("message_sent");
  const std::string message_id = got[0]["message_id"].get<std::string>();
  auto attempts = fake->attempts();
  ASSERT_EQ(attempts.size(), 1u);
  const OutboundMessage& m = attempts[0].message;
  EXPECT_EQ(m.in_reply_to, std::optional<std::string>("p1"));
  EXPECT_EQ(m.peer, "alice");
  EXPECT_EQ(m.thread_id, "web#alice");
  const std::string prefix = "turn-" + message_id + "-";
  // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
  // test.
  ASSERT_EQ(m.idempotency_key.rfind(prefix, 0), 0u) << m.idempotency_key;
  // Only the length of the generated tail is checked, 36 characters after the prefix.
  EXPECT_EQ(m.idempotency_key.size(), prefix.size() + 36);
  // With a limit of 1 the latest record is returned, here the reply and not the inbound message.
  // It must hold the same key as the sent message, since de-duplication of sends looks the key up
  // in the store.
  auto stored = run(h->list_messages("web#alice", 1)).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].idempotency_key, std::optional<std::string>(m.idempotency_key));
  EXPECT_EQ(stored[0].provider_msg_id, std::optional<std::string>("fake-1"));
  run(h->shutdown());
}

TEST(InboundLoop, OutputsWithoutTextSendNothing) {
  // Each output gets a fresh harness, so p1 can be reused without being taken for a duplicate.
  for (const json::Value& output : {json::Value(5), json::Value(nullptr), json::Value(""), json::Value::object()}) {
    auto s = open_web(ScriptedCallable::replying(output));
    Events events(*s.harness);
    push(*s.provider, "alice", "p1");
    auto got = events.until("turn_completed");
    EXPECT_EQ(got.back()["output_summary"], "") << json::dump(output);
    EXPECT_TRUE(events.quiet()) << json::dump(output);
    // The one stored record is the inbound message. An empty reply leaves no outbound record.
    EXPECT_EQ(run(s.harness->list_messages("web#alice", 0)).value().size(), 1u);
    run(s.harness->shutdown());
  }
}

// A key whose value has the wrong type is passed over and the next one is tried: content 5 with
// text "t" gives "t". An empty string under text is of the right type, so it is taken and then
// dropped as empty.
TEST(ReplyFromOutput, TakesContentThenTextThenOutput) {
  using MC = MessageContent;
  struct Case {
    const char* name;
    json::Value output;
    std::optional<MessageContent> reply;
  };
  const std::vector<Case> cases = {
      {"string", "hi", MC::text("hi")},
      {"empty string", "", std::nullopt},
      {"number", 5, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"boolean", true, std::nullopt},
      {"array", json::Value::array({"hi"}), std::nullopt},
      {"output key", {{"output", "o"}}, MC::text("o")},
      {"text key", {{"text", "t"}}, MC::text("t")},
      {"text before output", {{"output", "o"}, {"text", "t"}}, MC::text("t")},
      {"content", {{"content", {{"kind", "text"}, {"text", "c"}}}, {"text", "t"}}, MC::text("c")},
      {"attachment content", {{"content", {{"kind", "attachment"}, {"media_ref", "m"}, {"mime", "image/png"}}}},
       MC::attachment("m", "image/png")},
      {"content that does not read", {{"content", 5}, {"text", "t"}}, MC::text("t")},
      {"text not a string", {{"text", 5}, {"output", "o"}}, MC::text("o")},
      {"empty text key", {{"text", ""}}, std::nullopt},
      {"empty mixed content", {{"content", {{"kind", "mixed"}, {"parts", json::Value::array()}}}}, std::nullopt},
      {"no known key", {{"answer", "a"}}, std::nullopt},
  };
  // The case name is printed on a mismatch, as every row fails on this same line.
  for (const auto& c : cases) EXPECT_EQ(reply_from_output(c.output), c.reply) << c.name;
}

// An attachment on its own counts as a reply, but a mix is judged by its text. A mix that holds
// one attachment and no text is therefore dropped.
TEST(NonEmptyReply, KeepsAttachmentsAndDropsTextlessTextsAndMixes) {
  using MC = MessageContent;
  EXPECT_EQ(non_empty_reply(MC::text("")), std::nullopt);
  EXPECT_EQ(non_empty_reply(MC::mixed({MC::attachment("m", "t")})), std::nullopt);
  EXPECT_EQ(non_empty_reply(MC::attachment("m", "t")), MC::attachment("m", "t"));
  EXPECT_EQ(non_empty_reply(MC::text("x")), MC::text("x"));
}

TEST(InboundLoop, TheDefaultTargetOpensThreadsItMeets) {
  auto target = ScriptedCallable::echo();
  // The 3 is the history limit, set low so that two exchanges are enough to pass it.
  auto h = make_harness(with_default_target(ThreadTarget::of_callable(target), 3));
  auto p = attach_memory(*h, "web");
  Events events(*h);
  push(*p, "bob", "p1", "yo");
  auto got = events.until("message_sent");
  // The thread is opened before the message is reported, so a listener knows the thread by the
  // time message_received names it.
  ASSERT_EQ(kinds_of(got),
            (std::vector<std::string>{"thread_opened", "message_received", "turn_started", "turn_completed", "message_sent"}));
  EXPECT_EQ(json::dump(got[0]), R"({"channel_id":"web","kind":"thread_opened","peer":"bob","thread_id":"web#bob"})");
  auto listed = run(h->list_threads("web")).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].target_kind, "callable");
  // The harness's limit applies to threads it creates.
  push(*p, "bob", "p2", "again");
  events.until("message_sent");
  auto ref = run(h->open_thread("web", "bob", ThreadTarget::of_callable(target))).value();
  EXPECT_EQ(ref.snapshot().history_limit, 3u);
  // Two exchanges make four entries. The limit of 3 drops the oldest, the user's "yo".
  EXPECT_EQ(ref.snapshot().history.size(), 3u);
  run(h->shutdown());
}

// Every store call on the way in can fail, and each failure ends the handling with an error event
// that has a reason and no ids.
TEST(InboundLoop, StoreFailuresDropTheMessageUnrecorded) {
  auto store = std::make_shared<FlakyStore>();
  auto target = ScriptedCallable::echo();
  auto h = make_harness(with_default_target(ThreadTarget::of_callable(target), 200, store));
  auto p = attach_memory(*h, "web");
  Events events(*h);
  // The order matters. A has_seen failure comes before any thread is made, so the second round
  // still has to create one and reaches put_thread. After that the thread is live, and the third
  // round goes straight to append_message.
  for (const char* op : {"has_seen", "put_thread", "append_message"}) {
    store->fail(op);
    push(*p, "carol", std::string("p-") + op);
    // Reads up to this round's error, so events of one round are not mistaken for those of the
    // next or of the final delivery.
    auto got = events.until("error");
    EXPECT_EQ(json::dump(got.back()), R"({"kind":"error","reason":"store error: disk gone"})") << op;
    store->heal();
  }
  // The thread made before put_thread failed is live: a redelivery needs no new thread, and
  // is handled in full because nothing was recorded as seen.
  push(*p, "carol", "p-append_message");
  EXPECT_EQ(kinds_of(events.until("message_sent")),
            (std::vector<std::string>{"message_received", "turn_started", "turn_completed", "message_sent"}));
  run(h->shutdown());
}

// With a harness target the adapter decides three things in turn: whether the message is accepted,
// whether a reply is wanted, and what the reply is. The three messages below stop at the first,
// stop at the second, and pass all three.
TEST(InboundLoop, AHarnessTargetFeedsItsAdapterAndTakesItsReplyUnchanged) {
  auto h = make_harness();
  auto fake = std::make_shared<FakeProvider>();
  ASSERT_TRUE(run(h->attach(fake, summary_for("web"))));
  auto target = ScriptedCallable::replying("from the harness");
  auto adapter = std::make_shared<FakeAdapter>();
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_harness(target, adapter))));
  EXPECT_EQ(run(h->list_threads("web")).value()[0].target_kind, "harness");
  Events events(*h);

  // The adapter refuses the message: an error, and no reply.
  adapter->apply_error = ChannelError::provider("bad frame");
  fake->deliver(fake->message("web", "alice", "p1"));
  auto got = events.until("turn_completed");
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"message_received", "turn_started", "error", "turn_completed"}));
  // The prefix tells which adapter step failed. The rest is the adapter's own error text.
  EXPECT_EQ(got[2]["reason"], "adapter.apply: provider error: bad frame");
  EXPECT_EQ(got[2]["thread_id"], "web#alice");
  // The refusal came before the callable, which has not been run.
  EXPECT_TRUE(target->inputs().empty());

  // It wants no reply: the callable is not run.
  adapter->apply_error.reset();
  adapter->want = false;
  fake->deliver(fake->message("web", "alice", "p2"));
  EXPECT_EQ(events.until("turn_completed").back()["output_summary"], "");
  EXPECT_TRUE(target->inputs().empty());

  // It wants one: the callable gets null, and the adapter's content is sent as it is, even
  // without text.
  adapter->want = true;
  // An empty text is the telling case: from a plain callable it would be dropped as an empty
  // reply, but the adapter's content does not go through that filter.
  adapter->reply = MessageContent::text("");
  fake->deliver(fake->message("web", "alice", "p3"));
  auto answered = events.until("message_sent");
  EXPECT_EQ(answered.back()["kind"], "message_sent");
  ASSERT_EQ(target->inputs().size(), 1u);
  EXPECT_TRUE(target->inputs()[0].is_null());
  // reply_content was asked once, for p3, since the first two turns ended before there was an
  // output.
  ASSERT_EQ(adapter->outputs.size(), 1u);
  EXPECT_EQ(adapter->outputs[0], "from the harness");
  EXPECT_EQ(adapter->applied, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(fake->attempts().back().message.content, MessageContent::text(""));
  run(h->shutdown());
}

TEST(InboundLoop, AChannelDetachedDuringTheTurnKeepsTheReplyInTheHistoryOnly) {
  auto target = ScriptedCallable::echo();
  // Held before the message is pushed, so the turn stops inside the callable and cannot finish
  // ahead of the detach.
  target->hold();
  auto s = open_web(target);
  auto ref = run(s.harness->open_thread("web", "alice", ThreadTarget::of_callable(target))).value();
  Events events(*s.harness);
  push(*s.provider, "alice", "p1");
  // Returns once the callable is running. Without it the detach could come before the turn and the
  // message might not be handled at all.
  target->wait_entered();
  ASSERT_TRUE(run(s.harness->detach("web")));
  target->release();
  auto got = events.until("error");
  // provider_disconnected between turn_started and turn_completed shows that the detach fell
  // inside the turn. The channel is looked up when the reply is to be sent, which is why the error
  // comes after turn_completed.
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"message_received", "turn_started", "provider_disconnected",
                                                      "turn_completed", "error"}));
  EXPECT_EQ(json::dump(got.back()), R"({"kind":"error","reason":"unknown channel: web"})");
  // Two history entries against one stored message: the reply joins the history when the turn
  // completes, but an outbound record is written after a successful send.
  EXPECT_EQ(ref.snapshot().history.size(), 2u);
  EXPECT_EQ(run(s.harness->list_messages("web#alice", 0)).value().size(), 1u);
  run(s.harness->shutdown());
}

TEST(InboundLoop, AReplyForAChannelWhoseWorkerIsGoneIsReportedAsAClosedQueue) {
  auto h = make_harness();
  auto fake = std::make_shared<FakeProvider>();
  fake->throw_on_send_ = true;  // the worker dies on its first request
  ASSERT_TRUE(run(h->attach(fake, summary_for("web"))));
  ASSERT_TRUE(run(h->open_thread("web", "alice", ThreadTarget::of_callable(ScriptedCallable::echo()))));
  Events events(*h);
  fake->deliver(fake->message("web", "alice", "p1"));
  events.until("turn_completed");
  // Waits up to about a second (500 times 2 ms) for the first reply to reach the provider, where
  // the throw ends the worker.
  for (int i = 0; i < 500 && fake->attempts().empty(); ++i) std::this_thread::sleep_for(2ms);
  // The attempt is visible before the worker has finished unwinding. The pause gives its end of
  // the queue time to close, so that the second reply meets a closed queue.
  std::this_thread::sleep_for(50ms);
  fake->deliver(fake->message("web", "alice", "p2"));
  auto got = events.until("error");
  // The inbound loop reports this error itself, as it could not hand the reply over, so the ids
  // are included. Failures met by the worker are published with the reason alone.
  EXPECT_EQ(keys_of(got.back()), (std::vector<std::string>{"kind", "message_id", "reason", "thread_id"}));
  EXPECT_EQ(got.back()["reason"], "outbound queue closed");
  // got[0] is the second message's message_received, which also shows that the worker's end
  // published no event in between.
  EXPECT_EQ(got.back()["message_id"], got[0]["message_id"]);
  run(h->shutdown());
}

}  // namespace
}  // namespace kelvo::channel_harness::testing
