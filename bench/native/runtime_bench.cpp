// Round-trip costs of the async kit: spawning and joining a task, and one item each way over a
// pair of mpsc queues between two tasks.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include "runtime/block_on.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace {

using kelvo::Task;
using namespace kelvo::runtime;

Runtime& bench_runtime() { return Runtime::named("kelvo-bench", 2); }

Task<int> answer() { co_return 42; }

// Spawns each child on the executor this task already runs on and joins it before spawning the
// next, so one child at most is outstanding.
Task<long> spawn_join_loop(long n) {
  auto ex = co_await boost::asio::this_coro::executor;
  long sum = 0;
  for (long i = 0; i < n; ++i) {
    auto h = spawn(ex, answer());
    sum += (co_await h.join()).value();
  }
  co_return sum;
}

void BM_SpawnJoin(benchmark::State& state) {
  constexpr long kBatch = 1000;
  // One `block_on` covers 1,000 spawns and joins, which spreads the cost of entering the runtime
  // thinly over the items.
  for (auto _ : state) benchmark::DoNotOptimize(block_on(bench_runtime(), spawn_join_loop(kBatch)).value());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// Owns its two channel ends by value, so they live as long as the task. The loop ends when `recv`
// yields nothing or `send` reports failure.
Task<void> echo(mpsc::Receiver<int> in, mpsc::Sender<int> out) {
  for (;;) {
    auto v = co_await in.recv();
    if (!v) co_return;
    if (!co_await out.send(*v)) co_return;
  }
}

Task<long> ping_pong(long n) {
  // Capacity 1 is enough, because the next number is sent only after the previous one has come
  // back.
  auto [to_echo, echo_in] = mpsc::channel<int>(1);
  auto [echo_out, back] = mpsc::channel<int>(1);
  auto ponger = spawn(co_await boost::asio::this_coro::executor, echo(std::move(echo_in), std::move(echo_out)));
  long sum = 0;
  for (long i = 0; i < n; ++i) {
    (void)co_await to_echo.send(static_cast<int>(i));
    // For n = 1000 the echoed numbers 0 to 999 add up to 499,500.
    sum += (co_await back.recv()).value();
  }
  co_return sum;
}

void BM_MpscPingPong(benchmark::State& state) {
  constexpr long kBatch = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(block_on(bench_runtime(), ping_pong(kBatch)).value());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MpscPingPong)->UseRealTime();

void BM_OneshotFromPlainThread(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = oneshot::channel<int>();
    (void)tx.send(1);
    // The send must come first: both ends are used on this one thread, so receiving before sending
    // would block forever.
    benchmark::DoNotOptimize(rx.recv_blocking().value());
  }
}
BENCHMARK(BM_OneshotFromPlainThread);

}  // namespace

BENCHMARK_MAIN();
