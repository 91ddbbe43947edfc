// Costs of the actor runtime: message throughput through one actor and through 1,000 actors
// bouncing messages in pairs, the ask/reply round trip, spawning and stopping, the memory an
// idle actor holds, and what an unbounded mailbox costs under a flood.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "actor/actor_system.hpp"
#include "runtime/block_on.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace {

using kelvo::Task;
using namespace kelvo::actor;
using namespace kelvo::runtime;

// Every benchmark takes the worker count of its runtime as its last argument: on a machine
// where waking an idle worker costs tens of microseconds, the hop costs depend on it.
Runtime& bench_runtime(long threads) {
  return Runtime::named(fmt::format("kelvo-bench-a{}", threads), static_cast<unsigned>(threads));
}

struct Bench {
  explicit Bench(long threads) : rt(bench_runtime(threads)), system(ActorSystem::create("bench", rt.executor())) {}
  ~Bench() { (void)block_on(rt, system->terminate()); }
  Runtime& rt;
  std::shared_ptr<ActorSystem> system;
};

// Heap in use, counting the large blocks malloc takes straight from mmap.
std::size_t heap_in_use() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// --- one actor ---------------------------------------------------------------------------

struct Count {
  std::optional<oneshot::Sender<long>> done;  // set on the last message only
  std::optional<oneshot::Receiver<int>> hold;  // set on a message that waits for a signal
};

class Counter final : public Actor<Count> {
 public:
  Task<void> handle(ActorContext<Count>&, Count msg) override {
    ++seen_;
    if (msg.hold) (void)co_await msg.hold->recv();
    if (msg.done) (void)msg.done->send(seen_);
  }

 private:
  long seen_ = 0;
};

Props<Counter> counter_props() {
  return Props<Counter>([] { return std::make_unique<Counter>(); });
}

long tell_and_wait(const ActorRef<Count>& ref, long n) {
  for (long i = 1; i < n; ++i) ref.tell(Count{});
  auto [tx, rx] = oneshot::channel<long>();
  ref.tell(Count{std::move(tx), std::nullopt});
  return rx.recv_blocking().value();
}

// A plain thread tells `n` messages to one actor and waits for the last to be handled.
void BM_TellOneActor(benchmark::State& state) {
  Bench b(state.range(1));
  auto ref = b.system->spawn_top_level(counter_props(), "counter").value();
  const long n = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(tell_and_wait(ref, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TellOneActor)->Args({100000, 2})->Args({100000, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

// --- 1,000 actors in pairs ---------------------------------------------------------------

struct Ball {
  long remaining = 0;
  std::optional<ActorRef<Ball>> peer;  // set once, to introduce the partner
};

struct Finish {
  std::atomic<long> pairs_left{0};
  std::optional<oneshot::Sender<int>> all_done;
};

class Bouncer final : public Actor<Ball> {
 public:
  explicit Bouncer(std::shared_ptr<Finish> finish) : finish_(std::move(finish)) {}
  Task<void> handle(ActorContext<Ball>&, Ball ball) override {
    if (ball.peer) {
      peer_ = std::move(ball.peer);
      co_return;
    }
    if (ball.remaining == 0) {
      if (--finish_->pairs_left == 0) (void)finish_->all_done->send(1);
      co_return;
    }
    peer_->tell(Ball{ball.remaining - 1, std::nullopt});
  }

 private:
  std::shared_ptr<Finish> finish_;
  std::optional<ActorRef<Ball>> peer_;
};

// 1,000 actors; each pair bounces one ball `range(0)` times, all pairs at once.
void BM_PairsPingPong(benchmark::State& state) {
  constexpr int kActors = 1000;
  const long bounces = state.range(0);
  Bench b(state.range(1));
  auto& system = b.system;
  auto finish = std::make_shared<Finish>();
  std::vector<ActorRef<Ball>> refs;
  for (int i = 0; i < kActors; ++i)
    refs.push_back(system->spawn_top_level(Props<Bouncer>([finish] { return std::make_unique<Bouncer>(finish); }),
                                           fmt::format("b{}", i))
                       .value());
  for (int i = 0; i < kActors; i += 2) {
    refs[i].tell(Ball{0, refs[i + 1]});
    refs[i + 1].tell(Ball{0, refs[i]});
  }
  for (auto _ : state) {
    auto [tx, rx] = oneshot::channel<int>();
    finish->all_done = std::move(tx);
    finish->pairs_left = kActors / 2;
    for (int i = 0; i < kActors; i += 2) refs[i].tell(Ball{bounces, std::nullopt});
    (void)rx.recv_blocking();
  }
  state.SetItemsProcessed(state.iterations() * (kActors / 2) * (bounces + 1));
}
BENCHMARK(BM_PairsPingPong)->Args({1000, 2})->Args({1000, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

// --- ask / reply ----------------------------------------------------------------------------

Task<long> ask_loop(ActorRef<Count> ref, long n) {
  long sum = 0;
  for (long i = 0; i < n; ++i) {
    auto [tx, rx] = oneshot::channel<long>();
    ref.tell(Count{std::move(tx), std::nullopt});
    sum += (co_await rx.recv()).value();
  }
  co_return sum;
}

// One request with a one-shot reply channel, awaited by a task on the same runtime.
void BM_AskFromTask(benchmark::State& state) {
  Bench b(state.range(0));
  auto ref = b.system->spawn_top_level(counter_props(), "counter").value();
  constexpr long kBatch = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(block_on(b.rt, ask_loop(ref, kBatch)).value());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AskFromTask)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same request from a plain thread that blocks for the answer (how a binding calls in).
void BM_AskFromPlainThread(benchmark::State& state) {
  Bench b(state.range(0));
  auto ref = b.system->spawn_top_level(counter_props(), "counter").value();
  for (auto _ : state) {
    auto [tx, rx] = oneshot::channel<long>();
    ref.tell(Count{std::move(tx), std::nullopt});
    benchmark::DoNotOptimize(rx.recv_blocking().value());
  }
}
BENCHMARK(BM_AskFromPlainThread)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- spawn and stop --------------------------------------------------------------------------

class Started final : public Actor<Count> {
 public:
  explicit Started(std::shared_ptr<std::atomic<long>> started) : started_(std::move(started)) {}
  Task<void> handle(ActorContext<Count>&, Count) override { co_return; }
  Task<void> pre_start() override {
    ++*started_;
    co_return;
  }

 private:
  std::shared_ptr<std::atomic<long>> started_;
};

// Spawns a batch of actors and terminates the system, which waits for every one to end.
void BM_SpawnAndStop(benchmark::State& state) {
  const long n = state.range(0);
  Bench b(state.range(1));
  auto started = std::make_shared<std::atomic<long>>(0);
  Props<Started> props([started] { return std::make_unique<Started>(started); });
  std::vector<std::string> names;
  for (long i = 0; i < n; ++i) names.push_back(fmt::format("a{}", i));
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(b.system->spawn_top_level(props, name).value());
    (void)block_on(b.rt, b.system->terminate());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpawnAndStop)->Args({1000, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap held per idle actor once it has started: cell task, queues, reference and registry entry.
void BM_IdleActorMemory(benchmark::State& state) {
  const long n = state.range(0);
  double per_actor = 0;
  for (auto _ : state) {
    Bench b(state.range(1));
    auto& system = b.system;
    auto started = std::make_shared<std::atomic<long>>(0);
    Props<Started> props([started] { return std::make_unique<Started>(started); });
    std::vector<std::string> names;
    for (long i = 0; i < n; ++i) names.push_back(fmt::format("a{}", i));
    std::vector<ActorRef<Count>> refs;
    refs.reserve(n);
    const std::size_t before = heap_in_use();
    for (const auto& name : names) refs.push_back(system->spawn_top_level(props, name).value());
    while (started->load() < n) std::this_thread::yield();
    // The refs vector itself is excluded: it was reserved before the first reading.
    per_actor = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / static_cast<double>(n);
    refs.clear();
  }
  state.counters["bytes_per_idle_actor"] = per_actor;
}
BENCHMARK(BM_IdleActorMemory)->Args({10000, 4})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- flood ---------------------------------------------------------------------------------

// A producer tells `range(0)` messages to an actor that is stuck on its first one: nothing
// pushes back, so the mailbox holds them all. Reports the heap each queued message costs, the
// rate of telling into a growing mailbox and the rate of draining it once released.
void BM_FloodUnboundedMailbox(benchmark::State& state) {
  const long n = state.range(0);
  double bytes_per_msg = 0, tell_rate = 0, drain_rate = 0;
  Bench b(state.range(1));
  auto ref = b.system->spawn_top_level(counter_props(), "flooded").value();
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto [gate_tx, gate_rx] = oneshot::channel<int>();
    auto [started_tx, started_rx] = oneshot::channel<long>();
    ref.tell(Count{std::move(started_tx), std::nullopt});
    (void)started_rx.recv_blocking();
    ref.tell(Count{std::nullopt, std::move(gate_rx)});
    const std::size_t before = heap_in_use();
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) ref.tell(Count{});
    auto t1 = Clock::now();
    bytes_per_msg = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / static_cast<double>(n);
    auto [tx, rx] = oneshot::channel<long>();
    ref.tell(Count{std::move(tx), std::nullopt});
    auto t2 = Clock::now();
    (void)gate_tx.send(1);
    (void)rx.recv_blocking();
    auto t3 = Clock::now();
    tell_rate = static_cast<double>(n) / std::chrono::duration<double>(t1 - t0).count();
    drain_rate = static_cast<double>(n) / std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["heap_bytes_per_queued_msg"] = bytes_per_msg;
  state.counters["msg_bytes"] = static_cast<double>(sizeof(Envelope<Count>));
  state.counters["tell_per_s"] = tell_rate;
  state.counters["drain_per_s"] = drain_rate;
}
BENCHMARK(BM_FloodUnboundedMailbox)->Args({1000000, 4})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
