/*
 * Checks the in-memory channel store and the records kept in it: channel summaries, threads with
 * their bounded history, and messages. Threads carry ids of the form channel#peer, and messages
 * refer to them by that id. Order matters for duplicate detection: an inbound message marks its
 * provider id as seen for the channel if the thread record was put first. Each store test starts
 * from its own empty store, and the last tests look at thread and message records without a store.
 */
#include "channel_core/store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "callable/fn_callable.hpp"

namespace kelvo::channel_core {
namespace {

using testing::run;

// The callable hands its input back unchanged; the tests here look at the label and at the kind of
// target.
ThreadTarget callable_target(const char* label = "agent") {
  return ThreadTarget::of_callable(callable::make_fn_callable(label, [](json::Value v, callable::CallContext) -> Task<Result<json::Value>> {
    co_return v;
  }));
}

// Fills the adapter slot that a harness target takes. It ignores messages, wants no reply and
// yields no content.
class NoAdapter final : public ChannelAdapter {
 public:
  Task<ChannelResult<void>> apply(InboundMessage) override { co_return ChannelResult<void>(); }
  bool wants_reply() override { return false; }
  std::optional<MessageContent> reply_content(const json::Value&) override { return std::nullopt; }
};

ChannelSummary summary(std::string id) {
  ChannelSummary s;
  s.id = std::move(id);
  s.capabilities = Capabilities::text_only();
  return s;
}

ChannelThread thread(std::string channel, std::string peer) {
  return ChannelThread::create(std::move(channel), std::move(peer), callable_target());
}

// Inbound records carry a provider id and no idempotency key, which also decides the keys seen in
// their JSON.
StoredMessage inbound(const std::string& thread_id, std::string provider_id) {
  return StoredMessage::create(thread_id, MessageDirection::Inbound, MessageContent::text("hi"), std::move(provider_id),
                               std::nullopt);
}

// Outbound records carry a key each time, while the provider id may be absent, the case the
// idempotency lookup turns on.
StoredMessage outbound(const std::string& thread_id, std::optional<std::string> provider_id, std::string key) {
  return StoredMessage::create(thread_id, MessageDirection::Outbound, MessageContent::text("re"), std::move(provider_id),
                               std::move(key));
}

template <class T>
std::vector<std::string> ids(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(InMemoryChannelStore, ListingsComeSortedByIdAndPutsReplace) {
  auto store = InMemoryChannelStore::create();
  for (const char* id : {"b", "c", "a"}) run(store->put_channel(summary(id)));
  // Putting "b" again must leave three channels, with the new description in the second place of
  // the sorted list.
  auto replacement = summary("b");
  replacement.description = "second";
  run(store->put_channel(replacement));
  auto channels = run(store->list_channels()).value();
  EXPECT_EQ(ids(channels), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(channels[1].description, std::optional<std::string>("second"));

  for (const char* peer : {"zed", "amy", "kim"}) run(store->put_thread(thread("web", peer)));
  // A new record for the same peer gets the same id, "web#amy", so this put replaces the one from
  // the loop, and history_len goes from 0 to 1.
  auto t = thread("web", "amy");
  t.history.push_back({Role::User, "x"});
  run(store->put_thread(t));
  run(store->put_thread(thread("other", "amy")));
  auto threads = run(store->list_threads("web")).value();
  EXPECT_EQ(ids(threads), (std::vector<std::string>{"web#amy", "web#kim", "web#zed"}));
  EXPECT_EQ(threads[0].history_len, 1u);
  EXPECT_TRUE(run(store->list_threads("nobody")).value().empty());
  EXPECT_EQ(run(store->get_thread("web#amy")).value()->history.size(), 1u);
  // A missing id is a successful lookup with an empty value, not an error.
  EXPECT_EQ(run(store->get_channel("zz")).value(), std::nullopt);
}

TEST(InMemoryChannelStore, ThreadSummaryNamesTheTargetKind) {
  auto store = InMemoryChannelStore::create();
  run(store->put_thread(thread("web", "a")));
  run(store->put_thread(ChannelThread::create("web", "b", ThreadTarget::of_harness(callable_target().callable,
                                                                                 std::make_shared<NoAdapter>()))));
  auto threads = run(store->list_threads("web")).value();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].target_kind, "callable");
  EXPECT_EQ(threads[1].target_kind, "harness");
  EXPECT_EQ(json::dump(threads[0].to_json()),
            R"({"channel":"web","history_len":0,"id":"web#a","peer":"a","target_kind":"callable"})");
}

TEST(InMemoryChannelStore, RemovingAChannelTakesItsThreadsMessagesAndSeenPairsOnly) {
  auto store = InMemoryChannelStore::create();
  run(store->put_channel(summary("web")));
  run(store->put_channel(summary("sms")));
  for (const char* peer : {"a", "b"}) run(store->put_thread(thread("web", peer)));
  run(store->put_thread(thread("sms", "a")));
  run(store->append_message(inbound("web#a", "p1")));
  run(store->append_message(inbound("web#b", "p2")));
  // The same provider id as on web#a. Removal that went by provider id alone would take this mark
  // away too.
  run(store->append_message(inbound("sms#a", "p1")));
  run(store->remove_channel("web"));

  EXPECT_EQ(ids(run(store->list_channels()).value()), (std::vector<std::string>{"sms"}));
  EXPECT_TRUE(run(store->list_threads("web")).value().empty());
  // A limit of 0 means no limit, so an empty list proves that no message is left.
  EXPECT_TRUE(run(store->list_messages("web#a", 0)).value().empty());
  EXPECT_TRUE(run(store->list_messages("web#b", 0)).value().empty());
  EXPECT_FALSE(run(store->has_seen("web", "p1")).value());
  EXPECT_FALSE(run(store->has_seen("web", "p2")).value());
  EXPECT_TRUE(run(store->has_seen("sms", "p1")).value());
  EXPECT_EQ(run(store->list_messages("sms#a", 0)).value().size(), 1u);
}

TEST(InMemoryChannelStore, SeenPairsNeedAThreadRecordAndOutliveRemovedThreads) {
  auto store = InMemoryChannelStore::create();
  // No thread record yet: stored, but not marked.
  run(store->append_message(inbound("web#a", "p1")));
  EXPECT_FALSE(run(store->has_seen("web", "p1")).value());
  EXPECT_EQ(run(store->list_messages("web#a", 0)).value().size(), 1u);
  run(store->put_thread(thread("web", "a")));
  // The same provider id comes in again, now with a thread record in place, and this time the pair
  // is marked.
  run(store->append_message(inbound("web#a", "p1")));
  EXPECT_TRUE(run(store->has_seen("web", "p1")).value());
  // Outbound messages mark nothing, whatever their provider id.
  run(store->append_message(outbound("web#a", "p9", "k")));
  EXPECT_FALSE(run(store->has_seen("web", "p9")).value());
  // The pair is (channel, provider id): the same id on another channel is another message.
  EXPECT_FALSE(run(store->has_seen("sms", "p1")).value());

  run(store->remove_thread("web#a"));
  EXPECT_TRUE(run(store->list_messages("web#a", 0)).value().empty());
  EXPECT_EQ(run(store->get_thread("web#a")).value(), std::nullopt);
  // Removing a thread drops its messages but keeps the mark, so a provider id already taken in is
  // still recognised; removing the whole channel clears it.
  EXPECT_TRUE(run(store->has_seen("web", "p1")).value());
  run(store->remove_thread("never"));  // absent ids are no error
}

TEST(InMemoryChannelStore, ListMessagesKeepsTheNewestLimitOldestFirst) {
  auto store = InMemoryChannelStore::create();
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) {
    // Thread "t" has no record here; messages are stored and listed by thread id alone.
    auto m = inbound("t", "p" + std::to_string(i));
    all.push_back(m.id);
    run(store->append_message(std::move(m)));
  }
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> expected;
  };
  // Of the messages 0 to 4, a limit of 2 gives 3 and 4 in that order. A limit above the count, or
  // 0, gives all five.
  const std::vector<Case> cases = {
      {0, all}, {9, all}, {5, all}, {2, {all[3], all[4]}}, {1, {all[4]}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(run(store->list_messages("t", c.limit)).value()), c.expected) << c.limit;
  EXPECT_TRUE(run(store->list_messages("none", 3)).value().empty());
}

TEST(InMemoryChannelStore, IdempotencyLookupStopsAtTheOldestMessageWithTheKey) {
  auto store = InMemoryChannelStore::create();
  run(store->append_message(outbound("t", "mem-1", "k1")));
  run(store->append_message(outbound("t", "mem-2", "k1")));
  run(store->append_message(outbound("t", std::nullopt, "k2")));
  run(store->append_message(outbound("t", "mem-4", "k2")));
  EXPECT_EQ(run(store->find_by_idempotency_key("t", "k1")).value(), std::optional<std::string>("mem-1"));
  // The older message has no provider id: that is the answer, the newer one is not looked at.
  EXPECT_EQ(run(store->find_by_idempotency_key("t", "k2")).value(), std::nullopt);
  EXPECT_EQ(run(store->find_by_idempotency_key("t", "k3")).value(), std::nullopt);
  // The same key on another thread is unrelated.
  EXPECT_EQ(run(store->find_by_idempotency_key("other", "k1")).value(), std::nullopt);
}

TEST(ChannelThread, HistoryKeepsTheNewestEntriesUpToItsLimit) {
  ChannelThread t = thread("web", "a");
  EXPECT_EQ(t.id, "web#a");
  EXPECT_EQ(t.history_limit, 200u);
  // Fills the history to its limit with "0" to "199". The next entry pushes out "0", so the length
  // stays 200 and "1" becomes the oldest.
  for (int i = 0; i < 200; ++i) t.push_user(MessageContent::text(std::to_string(i)));
  ASSERT_EQ(t.history.size(), 200u);
  t.push_user(MessageContent::text("new"));
  ASSERT_EQ(t.history.size(), 200u);
  EXPECT_EQ(t.history.front().content, "1");
  EXPECT_EQ(t.history.back().content, "new");
  // The plain-text form is what is kept: a bare attachment is an empty assistant entry.
  t.push_assistant(MessageContent::attachment("m", "image/png"));
  EXPECT_EQ(t.history.back(), (HistoryMessage{Role::Assistant, ""}));

  ChannelThread small = thread("web", "b");
  small.history_limit = 2;
  for (const char* s : {"a", "b", "c"}) small.push_user(MessageContent::text(s));
  EXPECT_EQ(small.history, (std::vector<HistoryMessage>{{Role::User, "b"}, {Role::User, "c"}}));
  ChannelThread unbounded = thread("web", "c");
  // Here 0 switches the limit off rather than keeping nothing, so 250 entries go past the default
  // of 200.
  unbounded.history_limit = 0;
  for (int i = 0; i < 250; ++i) unbounded.push_user(MessageContent::text("x"));
  EXPECT_EQ(unbounded.history.size(), 250u);
}

TEST(StoredMessage, JsonFormEndsItsTimeInZAndLeavesOutAbsentIds) {
  StoredMessage m = inbound("web#a", "p1");
  EXPECT_EQ(m.id.size(), 36u);
  json::Value v = m.to_json();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The list has no idempotency_key because an inbound message has none; absent ids are left out
  // instead of being written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "content", "direction", "id", "provider_msg_id", "thread_id"}));
  EXPECT_EQ(v["direction"], "inbound");
  const std::string at = v["at"].get<std::string>();
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(at.find("+00:00"), std::string::npos);

  StoredMessage o = outbound("web#a", std::nullopt, "k");
  json::Value w = o.to_json();
  EXPECT_EQ(w["direction"], "outbound");
  EXPECT_EQ(w["idempotency_key"], "k");
  EXPECT_FALSE(w.contains("provider_msg_id"));
  EXPECT_NE(o.id, m.id);
}

TEST(ThreadRef, ReadsTheSharedRecordAsItIsNow) {
  auto record = std::make_shared<SharedThread>(thread("web", "a"));
  ThreadRef one(record), two(record);
  // The change is made after both references exist. They hold the shared record, not a copy of it,
  // and snapshot reads it when called, so the new entry is seen through them.
  record->thread.push_user(MessageContent::text("x"));
  EXPECT_EQ(one.id(), "web#a");
  EXPECT_EQ(two.snapshot().history.size(), 1u);
  EXPECT_EQ(two.snapshot().target.label(), "agent");
}

}  // namespace
}  // namespace kelvo::channel_core
