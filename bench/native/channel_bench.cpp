// The inbound loop's seen-id check (InMemoryChannelStore::has_seen) over 1k and 1M seen
// (channel, provider message id) pairs, for ids seen before and ids never seen; and one
// in-memory message through a native harness (inbound loop, a native callable, the outbound
// worker) end to end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "callable/fn_callable.hpp"
#include "channel_core/memory_provider.hpp"
#include "channel_core/store.hpp"
#include "channel_harness/harness.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::channel_core;

std::string provider_id(std::int64_t i) { return "wamid." + std::to_string(i); }

// A store that has taken in `n` messages of one channel. Their records are dropped batch by
// batch (removing a thread keeps its seen pairs), so only the seen set stays in memory.
std::shared_ptr<InMemoryChannelStore> store_with_seen(std::int64_t n) {
  auto store = InMemoryChannelStore::create();
  constexpr std::int64_t kBatch = 50'000;
  const auto thread = ChannelThread::create("wa", "+15550100", ThreadTarget{});
  for (std::int64_t start = 0; start < n; start += kBatch) {
    store->put_thread_now(thread);
    for (std::int64_t i = start; i < std::min(n, start + kBatch); ++i) {
      StoredMessage m;
      m.thread_id = thread.id;
      m.provider_msg_id = provider_id(i);
      m.direction = MessageDirection::Inbound;
      store->append_message_now(std::move(m));
    }
    runtime::block_on(runtime::Runtime::named("kelvo-bench", 1), store->remove_thread(thread.id)).value();
  }
  return store;
}

void BM_HasSeen(benchmark::State& state, bool known) {
  const std::int64_t n = state.range(0);
  static std::shared_ptr<InMemoryChannelStore> store;
  static std::int64_t filled = -1;
  if (filled != n) {
    store.reset();
    store = store_with_seen(n);
    filled = n;
  }
  std::vector<std::string> ids;
  for (std::int64_t i = 0; i < 4096; ++i) ids.push_back(provider_id(known ? (i * 7919) % n : n + i));
  const std::string channel = "wa";
  std::size_t k = 0;
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits += store->has_seen_now(channel, ids[k++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  if (hits != (known ? state.iterations() : 0)) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
}
void BM_HasSeenKnown(benchmark::State& state) { BM_HasSeen(state, true); }
void BM_HasSeenUnknown(benchmark::State& state) { BM_HasSeen(state, false); }
BENCHMARK(BM_HasSeenKnown)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_HasSeenUnknown)->Arg(1'000)->Arg(1'000'000);

// One message in, one reply out, waited for through the event stream.
void BM_NativeRoundTrip(benchmark::State& state) {
  auto& rt = runtime::Runtime::named("kelvo-bench-rt", 4);
  auto harness = channel_harness::ChannelHarness::create(rt.executor(), {});
  auto provider = InMemoryProvider::create("web", Capabilities::text_only());
  auto reply = callable::make_fn_callable("echo", [](json::Value in, callable::CallContext) -> Task<Result<json::Value>> {
    co_return json::Value(in["user"]);
  });
  runtime::block_on(rt, harness->attach(provider, ChannelSummary{"web", std::nullopt, ChannelKind::memory(), nullptr,
                                                                 Capabilities::text_only()}))
      .value();
  runtime::block_on(rt, harness->open_thread("web", "alice", ThreadTarget::of_callable(reply))).value();
  auto events = harness->subscribe();
  std::int64_t i = 0;
  for (auto _ : state) {
    provider->push_inbound(provider->text_message("alice", provider_id(i++), "ping")).value();
    for (;;) {
      auto e = runtime::block_on(rt, events->next()).value();
      if (!e) {
        state.SkipWithError("stream ended");
        break;
      }
      if (std::holds_alternative<events::MessageSent>(*e)) break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  runtime::block_on(rt, harness->shutdown()).value();
}
BENCHMARK(BM_NativeRoundTrip)->UseRealTime();

}  // namespace
