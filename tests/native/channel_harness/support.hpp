/*
 * Builds the pieces a channel harness test plugs together: a harness on the shared test pool,
 * configs for it, providers, a callable and a store with controllable behaviour, and a reader for
 * the events it sends. Harness work runs as coroutines, while the test thread blocks in run() or
 * in a wait_ method, so what both sides record is kept under a mutex and handed out as copies.
 * Tests steer timing through notifications: a fake announces that it has reached its gate, then
 * suspends until the test lets it go on. Gates and failure switches have to be set before the
 * operation they are meant to affect.
 */
#pragma once
// Fakes for the channel harness tests: a scriptable provider, a scriptable callable, a store
// that fails on request, and an event reader that gives up instead of hanging.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_task.hpp"
#include "callable/callable.hpp"
#include "channel_core/events.hpp"
#include "channel_core/memory_provider.hpp"
#include "channel_core/provider.hpp"
#include "channel_core/store.hpp"
#include "channel_harness/harness.hpp"
#include "runtime/notify.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"

namespace kelvo::channel_harness::testing {

using namespace std::chrono_literals;
using namespace kelvo::channel_core;
using kelvo::testing::run;
using kelvo::testing::test_pool;

inline HarnessPtr make_harness(ChannelHarnessConfig config = {}) {
  return ChannelHarness::create(test_pool().executor(), std::move(config));
}

inline ChannelHarnessConfig with_store(StorePtr store) {
  ChannelHarnessConfig c;
  c.store = std::move(store);
  return c;
}
// A null store is assigned like any other value, so leaving the argument out replaces whatever the
// config held by default.
inline ChannelHarnessConfig with_default_target(ThreadTarget target, std::size_t history_limit = 200,
                                                StorePtr store = nullptr) {
  ChannelHarnessConfig c;
  c.default_target = std::move(target);
  c.history_limit = history_limit;
  c.store = std::move(store);
  return c;
}

inline ChannelSummary summary_for(const std::string& id, Capabilities caps = Capabilities::text_only(),
                                  ChannelKind kind = ChannelKind::memory()) {
  ChannelSummary s;
  s.id = id;
  s.kind = std::move(kind);
  s.config = nullptr;
  s.capabilities = caps;
  return s;
}

inline std::shared_ptr<InMemoryProvider> memory_provider(const std::string& id) {
  return InMemoryProvider::create(id, Capabilities::text_only());
}

// Attaches an in-memory provider as the Python face does.
inline std::shared_ptr<InMemoryProvider> attach_memory(ChannelHarness& h, const std::string& id) {
  auto p = memory_provider(id);
  auto r = run(h.attach(p, summary_for(id)));
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be used
  // in a function that returns the provider. After a failed attach the test therefore goes on with
  // a provider that is not attached.
  EXPECT_TRUE(r) << r.error().display();
  return p;
}

inline void push(InMemoryProvider& p, const std::string& peer, const std::string& id, const std::string& text = "hi") {
  auto r = p.push_inbound(p.text_message(peer, id, text));
  ASSERT_TRUE(r) << r.error().display();
}

// Reads a harness's events as their JSON objects.
class Events {
 public:
  // One subscription is taken here and all reads share it, so an event consumed by one method is
  // not seen by a later one.
  explicit Events(const ChannelHarness& h) : stream_(h.subscribe()) {}

  // The next event, or null after `wait` without one (or when the stream ended).
  json::Value next(std::chrono::milliseconds wait = 5s) {
    auto r = run(runtime::timeout(wait, stream_->next()));
    // The outer check covers the timeout, the inner one a stream that has ended. Both become JSON
    // null, so callers cannot tell them apart.
    if (!r || !*r) return json::Value();
    return channel_event_to_json(**r);
  }
  // The next `n` events' kinds.
  std::vector<std::string> kinds(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      json::Value e = next();
      out.push_back(e.is_null() ? "<none>" : e["kind"].get<std::string>());
    }
    return out;
  }
  // Events up to and including the first of `kind` (null entries end it early).
  std::vector<json::Value> until(const std::string& kind) {
    std::vector<json::Value> out;
    for (;;) {
      json::Value e = next();
      // The entry is stored before the check, so the last element is either the wanted event or
      // null, and a caller can look at back() to learn which. The wait applies to each event
      // separately, so a steady flow of other kinds keeps the loop going.
      out.push_back(e);
      if (e.is_null() || e["kind"] == kind) return out;
    }
  }
  // True when nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = 200ms) { return next(wait).is_null(); }

 private:
  std::shared_ptr<ChannelEventStream> stream_;
};

inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A callable answering every call through `respond`, recording inputs and contexts.
class ScriptedCallable final : public callable::Callable {
 public:
  using Respond = std::function<Result<json::Value>(const json::Value&)>;
  // The label is what label() reports; respond is run once per call, outside the mutex, so calls
  // that overlap can be inside it together.
  explicit ScriptedCallable(Respond respond, std::string label = "scripted")
      : respond_(std::move(respond)), label_(std::move(label)) {}

  static std::shared_ptr<ScriptedCallable> replying(json::Value output, std::string label = "scripted") {
    return std::make_shared<ScriptedCallable>([output](const json::Value&) -> Result<json::Value> { return output; },
                                              std::move(label));
  }
  // The input must be an object with a string under "user": {"user": "hi"} is answered with "re:
  // hi".
  static std::shared_ptr<ScriptedCallable> echo() {
    return std::make_shared<ScriptedCallable>(
        [](const json::Value& in) -> Result<json::Value> { return json::Value("re: " + in["user"].get<std::string>()); });
  }

  Task<Result<json::Value>> call(json::Value input, callable::CallContext ctx) override {
    {
      // The scope ends the lock before the wait below, since a mutex must not be held while the
      // coroutine is suspended. Recording comes before the gate, so once wait_entered() returns,
      // inputs() already includes the held call.
      std::lock_guard lock(m_);
      inputs_.push_back(input);
      contexts_.push_back(ctx);
    }
    if (gate_) {
      // Held until the test lets the turn go on.
      entered_.notify_one();
      (void)co_await gate_->notified();
    }
    co_return respond_(input);
  }
  const std::string& label() const override { return label_; }

  // From now on every call waits for release().
  void hold() { gate_ = std::make_shared<runtime::Notify>(); }
  // Needs an earlier hold(), which creates the gate. The gate stays in place afterwards and one
  // release wakes at most one call, so several held calls need a release each.
  void release() { gate_->notify_one(); }
  // Waits (on the test thread) until a held call has begun.
  void wait_entered() { ASSERT_TRUE(entered_.wait_blocking()); }

  std::vector<json::Value> inputs() const {
    std::lock_guard lock(m_);
    return inputs_;
  }
  std::vector<callable::CallContext> contexts() const {
    std::lock_guard lock(m_);
    return contexts_;
  }

 private:
  Respond respond_;
  std::string label_;
  mutable std::mutex m_;
  std::vector<json::Value> inputs_;
  std::vector<callable::CallContext> contexts_;
  std::shared_ptr<runtime::Notify> gate_;
  runtime::Notify entered_;
};

// A provider whose send fails a set number of times (or always), records every attempt, and
// whose start and delivery the test can control.
class FakeProvider final : public ChannelProvider {
 public:
  explicit FakeProvider(ChannelKind kind = ChannelKind::custom("fake"), Capabilities caps = Capabilities::text_only())
      : kind_(std::move(kind)), caps_(caps) {}

  struct Attempt {
    OutboundMessage message;
    std::chrono::steady_clock::time_point at;
  };

  ChannelKind kind() const override { return kind_; }
  Capabilities capabilities() const override { return caps_; }

  // Works in a fixed order: wait at the gate, report the scripted error, keep the sink, then spawn
  // the delivery task. A start that fails therefore leaves no sink for deliver() and no stop flag,
  // and stopped() stays false.
  Task<ChannelResult<ProviderRun>> start(InboundSink sink) override {
    if (start_gate_) {
      start_entered_.notify_one();
      (void)co_await start_gate_->notified();
    }
    if (start_error_) co_return *start_error_;
    {
      std::lock_guard lock(m_);
      sink_.emplace(std::move(sink));
    }
    // The flag is shared three ways: the returned ProviderRun can set it, the delivery task polls
    // it, and stopped() reads it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    stop_flag_ = stop;
    // Takes the executor this coroutine runs on, so the delivery task is spawned on the same one.
    auto executor = co_await boost::asio::this_coro::executor;
    Task<void> body = deliver_until_stopped(stop, delivery_end_);
    co_return ProviderRun{stop, runtime::spawn(executor, std::move(body))};
  }

  Task<ChannelResult<SendReceipt>> send(OutboundMessage message) override {
    int n;
    {
      std::lock_guard lock(m_);
      // The attempt is recorded before its outcome is decided, so failed and throwing sends also
      // show up in attempts(). The number is taken under the same lock, which gives overlapping
      // sends distinct numbers.
      attempts_.push_back({message, std::chrono::steady_clock::now()});
      n = static_cast<int>(attempts_.size());
    }
    if (throw_on_send_) throw std::runtime_error("provider bug");
    // Numbers start at 1 and count all sends of this provider, whatever their target. With
    // fail_first_ = 2, attempts 1 and 2 fail and the third returns the receipt "fake-3".
    // throw_on_send_ is tested first and so wins over both failure switches.
    if (fail_always_ || n <= fail_first_) co_return ChannelError::provider("attempt " + std::to_string(n) + " failed");
    co_return SendReceipt{"fake-" + std::to_string(n), std::chrono::system_clock::now()};
  }

  Task<ChannelResult<std::vector<std::uint8_t>>> fetch_media(std::string ref) override {
    co_return ChannelError::provider("no media " + ref);
  }

  // Delivers a message into the harness as a started provider would.
  void deliver(InboundMessage m) {
    // The sink is copied out under the lock and used after it is released, because send_blocking
    // may wait and would otherwise hold up send() and attempts(). It is empty until start has got
    // past its gate and error check.
    std::optional<InboundSink> sink;
    {
      std::lock_guard lock(m_);
      sink = sink_;
    }
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(sink->send_blocking(std::move(m)));
  }
  // The thread id is derived from channel and peer, so messages built with the same pair belong to
  // the same thread.
  InboundMessage message(const std::string& channel, const std::string& peer, const std::string& id,
                         MessageContent content = MessageContent::text("hi")) const {
    return InboundMessage{channel, thread_id_for(channel, peer), peer, id, std::move(content), nullptr,
                          std::chrono::system_clock::now()};
  }

  std::vector<Attempt> attempts() const {
    std::lock_guard lock(m_);
    return attempts_;
  }
  // Tells that the stop flag was set, not that the delivery task has finished: with delivery_end_
  // in place the task can still be waiting.
  bool stopped() const { return stop_flag_ && stop_flag_->load(); }
  // Waits (on the test thread) until start is waiting at its gate.
  void wait_start_entered() { ASSERT_TRUE(start_entered_.wait_blocking()); }

  // These switches are read without the mutex, so change them only while no start or send is
  // running.
  int fail_first_ = 0;
  bool fail_always_ = false;
  bool throw_on_send_ = false;
  std::optional<ChannelError> start_error_;
  // When set, start waits for a notification first.
  std::shared_ptr<runtime::Notify> start_gate_;
  // When set, the delivery task ends only once notified (after its stop flag is set).
  std::shared_ptr<runtime::Notify> delivery_end_;

 private:
  // Static and given its own shared pointers, so the running task does not depend on the provider
  // object staying alive. It polls the flag, so it notices a stop within about 5 ms.
  static Task<void> deliver_until_stopped(std::shared_ptr<std::atomic<bool>> stop,
                                          std::shared_ptr<runtime::Notify> end) {
    while (!stop->load()) co_await runtime::sleep(5ms);
    if (end) (void)co_await end->notified();
  }

  ChannelKind kind_;
  Capabilities caps_;
  mutable std::mutex m_;
  std::optional<InboundSink> sink_;
  std::vector<Attempt> attempts_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  runtime::Notify start_entered_;
};

// A store over the in-memory one whose operations fail, by name, while switched on.
class FlakyStore final : public ChannelStore {
 public:
  // Public so that a test can fill or inspect the stored data directly, without passing through
  // the failure switches.
  std::shared_ptr<InMemoryChannelStore> inner = InMemoryChannelStore::create();

  // The name must match the method's exactly; an unknown one is kept but affects nothing. The
  // failure lasts for all later calls of that method until heal(), which clears every name at
  // once.
  void fail(const std::string& op) {
    std::lock_guard lock(m_);
    failing_.push_back(op);
  }
  void heal() {
    std::lock_guard lock(m_);
    failing_.clear();
  }

  // As in the other operations, the failure is decided before the inner store is reached, so a
  // failed call leaves the stored data unchanged. The lock inside failing() is released before the
  // inner call is awaited.
  Task<ChannelResult<void>> put_channel(ChannelSummary s) override {
    if (failing("put_channel")) co_return error();
    co_return co_await inner->put_channel(std::move(s));
  }
  Task<ChannelResult<std::optional<ChannelSummary>>> get_channel(std::string id) override {
    if (failing("get_channel")) co_return error();
    co_return co_await inner->get_channel(std::move(id));
  }
  Task<ChannelResult<std::vector<ChannelSummary>>> list_channels() override {
    if (failing("list_channels")) co_return error();
    co_return co_await inner->list_channels();
  }
  Task<ChannelResult<void>> remove_channel(std::string id) override {
    if (failing("remove_channel")) co_return error();
    co_return co_await inner->remove_channel(std::move(id));
  }
  Task<ChannelResult<void>> put_thread(ChannelThread t) override {
    if (failing("put_thread")) co_return error();
    co_return co_await inner->put_thread(std::move(t));
  }
  Task<ChannelResult<std::optional<ChannelThread>>> get_thread(std::string id) override {
    if (failing("get_thread")) co_return error();
    co_return co_await inner->get_thread(std::move(id));
  }
  Task<ChannelResult<std::vector<ThreadSummary>>> list_threads(std::string id) override {
    if (failing("list_threads")) co_return error();
    co_return co_await inner->list_threads(std::move(id));
  }
  Task<ChannelResult<void>> remove_thread(std::string id) override {
    if (failing("remove_thread")) co_return error();
    co_return co_await inner->remove_thread(std::move(id));
  }
  Task<ChannelResult<void>> append_message(StoredMessage m) override {
    if (failing("append_message")) co_return error();
    co_return co_await inner->append_message(std::move(m));
  }
  Task<ChannelResult<std::vector<StoredMessage>>> list_messages(std::string id, std::uint64_t limit) override {
    if (failing("list_messages")) co_return error();
    co_return co_await inner->list_messages(std::move(id), limit);
  }
  Task<ChannelResult<std::optional<std::string>>> find_by_idempotency_key(std::string id, std::string key) override {
    if (failing("find_by_idempotency_key")) co_return error();
    co_return co_await inner->find_by_idempotency_key(std::move(id), std::move(key));
  }
  Task<ChannelResult<bool>> has_seen(std::string channel, std::string id) override {
    if (failing("has_seen")) co_return error();
    co_return co_await inner->has_seen(std::move(channel), std::move(id));
  }

 private:
  bool failing(const std::string& op) {
    std::lock_guard lock(m_);
    return std::find(failing_.begin(), failing_.end(), op) != failing_.end();
  }
  static ChannelError error() { return ChannelError::store("disk gone"); }

  std::mutex m_;
  std::vector<std::string> failing_;
};

}  // namespace kelvo::channel_harness::testing
