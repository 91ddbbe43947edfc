// Workflow runs over native identity steps, and checkpoints of a 1 MB state.
//
// Chain/N:    a chain of N identity invoke steps (one run each iteration, fresh runner).
// FanIn/N:    N independent identity steps with an edge from each into one more step.
// Scaling:    phases of Chain/1000, Chain/10000, Chain/1 and FanIn/1000 runs, and their
//             ratios (10k chain / 1k chain: linear is about 10, also without the fixed cost
//             of a run; fan-in / 1k chain: about 1 when width costs no more than length),
//             beside the floor: what each step must do at the least (a copy of the value and
//             two log records), without the runner.
// Checkpoint: put, latest and fork of a snapshot whose values weigh about 1 MB.
#include <algorithm>
#include <chrono>
#include <vector>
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

// The floor of a chain's steps: what every step of a run must do at the least, without the
// runner: copy the current value into a new output (what the identity step gives), record a
// started and a completed event holding that output in a log that keeps them all, and move
// on with the output.
double floor_seconds(std::size_t n) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<workflow::WorkflowEvent> log;
  auto current = std::make_shared<const json::Value>(payload());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = step_id(i);
    log.emplace_back(workflow::StepStarted{id, "bench/" + id});
    auto output = std::make_shared<const json::Value>(*current);
    log.emplace_back(workflow::StepCompleted{id, output});
    current = std::move(output);
  }
  log.emplace_back(workflow::RunFinished{true});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(log);
  return seconds;
}

// Phases of twenty 1,000-step runs, two 10,000-step runs, twenty 1-step runs (the fixed
// cost of a run: the hop onto the runtime and back), five fan-ins and the floors, repeated
// ten times: each size runs among runs of its own size (a run that follows a larger one
// first pays for the free lists the larger one left in the allocator), and the phases of all
// sizes see the same load from elsewhere on the machine. The median over all runs of a size
// is kept; the ratios are of those medians.
void BM_Scaling(benchmark::State& state) {
  const auto c1 = chain(1), c1k = chain(1000), c10k = chain(10000), f1k = fan_in(1000);
  std::vector<double> t1, t1k, t10k, tf, floor1k, floor10k;
  for (auto _ : state) {
    for (int phase = 0; phase < 10; ++phase) {
      for (int i = 0; i < 20; ++i) t1k.push_back(run_once_seconds(c1k));
      for (int i = 0; i < 2; ++i) t10k.push_back(run_once_seconds(c10k));
      for (int i = 0; i < 20; ++i) t1.push_back(run_once_seconds(c1));
      for (int i = 0; i < 5; ++i) tf.push_back(run_once_seconds(f1k));
      for (int i = 0; i < 20; ++i) floor1k.push_back(floor_seconds(1000));
      for (int i = 0; i < 2; ++i) floor10k.push_back(floor_seconds(10000));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double fixed = median(t1);
  state.counters["us_per_step_1k"] = median(t1k) * 1e3;
  state.counters["us_per_step_10k"] = median(t10k) * 1e2;
  state.counters["fixed_us"] = fixed * 1e6;
  state.counters["chain10k_over_chain1k"] = median(t10k) / median(t1k);
  // Per step, without the fixed cost of a run.
  state.counters["net_chain10k_over_chain1k"] = (median(t10k) - fixed) / (median(t1k) - fixed);
  state.counters["fanin1k_over_chain1k"] = median(tf) / median(t1k);
  state.counters["floor10k_over_floor1k"] = median(floor10k) / median(floor1k);
  state.counters["floor_us_per_step_1k"] = median(floor1k) * 1e3;
  state.counters["floor_us_per_step_10k"] = median(floor10k) * 1e2;
}
BENCHMARK(BM_Scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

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
