// Workflow runs over native identity steps, and checkpoints of a 1 MB state.
//
// Chain/N:    a chain of N identity invoke steps (one run each iteration, fresh runner).
// FanIn/N:    N independent identity steps with an edge from each into one more step.
// Scaling:    one iteration runs Chain/1000, Chain/10000 and FanIn/1000 back to back and
//             reports their ratios (10k chain / 1k chain: linear is about 10; fan-in / 1k
//             chain: about 1 when width costs no more than length).
// Checkpoint: put, latest and fork of a snapshot whose values weigh about 1 MB.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "callable/fn_callable.hpp"
#include "core/time.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "state/checkpoint.hpp"
#include "workflow/runner.hpp"

namespace {

using namespace kelvo;

runtime::Runtime& rt() { return runtime::Runtime::named("kelvo-bench", 2); }

std::string step_id(std::size_t i) { return "s" + std::to_string(100000 + i); }

workflow::Workflow chain(std::size_t n) {
  workflow::Workflow wf(step_id(0));
  auto id = callable::identity();
  for (std::size_t i = 0; i < n; ++i) {
    wf.add_step(step_id(i), workflow::Invoke{id});
    if (i > 0) wf.add_edge(step_id(i - 1), step_id(i));
  }
  return wf;
}

workflow::Workflow fan_in(std::size_t n) {
  workflow::Workflow wf(step_id(0));
  auto id = callable::identity();
  for (std::size_t i = 0; i < n; ++i) {
    wf.add_step(step_id(i), workflow::Invoke{id});
    wf.add_edge(step_id(i), "sink");
  }
  wf.add_step("sink", workflow::Invoke{id});
  return wf;
}

json::Value payload() {
  json::Value v = json::Value::object();
  v["query"] = "hello";
  v["k"] = {1, 2, 3};
  return v;
}

// Builds the runner (not timed by the callers that pause), then runs it once.
double run_once_seconds(const workflow::Workflow& wf) {
  auto runner = std::make_shared<workflow::WorkflowRunner>("bench", wf);
  auto start = std::chrono::steady_clock::now();
  auto out = runtime::block_on(rt(), workflow::run_workflow_dag(runner, payload()));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out || !*out) throw std::runtime_error("workflow run failed");
  return seconds;
}

void run_benchmark(benchmark::State& state, const workflow::Workflow& wf) {
  for (auto _ : state) state.SetIterationTime(run_once_seconds(wf));
  state.counters["steps"] = static_cast<double>(wf.steps().size());
  state.counters["us_per_step"] = benchmark::Counter(
      static_cast<double>(wf.steps().size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Chain(benchmark::State& state) { run_benchmark(state, chain(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_Chain)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FanIn(benchmark::State& state) { run_benchmark(state, fan_in(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_FanIn)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Scaling(benchmark::State& state) {
  const auto c1k = chain(1000), c10k = chain(10000), f1k = fan_in(1000);
  double t1k = 0, t10k = 0, tf = 0;
  for (auto _ : state) {
    t1k += run_once_seconds(c1k);
    t10k += run_once_seconds(c10k);
    tf += run_once_seconds(f1k);
  }
  state.counters["chain10k_over_chain1k"] = t10k / t1k;
  state.counters["fanin1k_over_chain1k"] = tf / t1k;
}
BENCHMARK(BM_Scaling)->Iterations(5)->Unit(benchmark::kMillisecond);

// About 1 MB of values: 1000 channels of about 1 KB each.
state::Snapshot big_snapshot() {
  state::Snapshot s{{"wf", "run-1", 1}, "bench", {}, time::now_ms()};
  for (int i = 0; i < 1000; ++i) {
    json::Value channel = json::Value::object();
    channel["text"] = std::string(900, static_cast<char>('a' + i % 26));
    channel["scores"] = {1.5, 2.5, 3.5, static_cast<double>(i)};
    s.values["channel-" + std::to_string(i)] = std::move(channel);
  }
  return s;
}

void BM_CheckpointPut1MB(benchmark::State& state) {
  const state::Snapshot snap = big_snapshot();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_shared<state::InMemoryCheckpointer>();
    state::Snapshot copy = snap;
    state.ResumeTiming();
    auto r = runtime::block_on(rt(), store->put(std::move(copy)));
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_CheckpointPut1MB)->Unit(benchmark::kMicrosecond);

void BM_CheckpointLatest1MB(benchmark::State& state) {
  auto store = std::make_shared<state::InMemoryCheckpointer>();
  (void)runtime::block_on(rt(), store->put(big_snapshot()));
  for (auto _ : state) {
    auto r = runtime::block_on(rt(), store->latest("wf", "run-1"));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_CheckpointLatest1MB)->Unit(benchmark::kMicrosecond);

void BM_CheckpointFork1MB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_shared<state::InMemoryCheckpointer>();
    (void)runtime::block_on(rt(), store->put(big_snapshot()));
    state.ResumeTiming();
    auto r = runtime::block_on(rt(), store->fork({"wf", "run-1", 1}, {{"channel-0", "edited"}}));
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckpointFork1MB)->Unit(benchmark::kMicrosecond);

}  // namespace
