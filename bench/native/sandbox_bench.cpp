// Costs of the sandbox harness on the mock backend: one create -> exec -> destroy cycle per
// item, with 1 and 64 callers at once (items/s is operations per second); and best-fit
// placement over 10,000 nodes, with and without a requested label.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "runtime/block_on.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "sandbox_harness/harness.hpp"

namespace {

using kelvo::Task;
using namespace kelvo::sandbox;
using namespace kelvo::runtime;

Runtime& bench_runtime() { return Runtime::named("kelvo-sbx-bench", 3); }

constexpr int kBatch = 100;

// Returns how many of the kBatch cycles succeeded in full. The harness is taken as a `shared_ptr`
// by value so that it outlives every suspension of this coroutine.
Task<int> cycles(std::shared_ptr<SandboxHarness> h) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    SandboxSpec spec;
    spec.profile = SandboxProfile::PythonOnly;
    auto info = co_await h->create(std::move(spec));
    // Without an info there is no id to run or destroy. The skipped cycle stays uncounted, which
    // the caller's total then reveals.
    if (!info) continue;
    ExecRequest req;
    req.language = Language::Python;
    req.code = "print(1)";
    auto out = co_await h->exec(info->id, std::move(req));
    // Destroy runs even when exec failed, so a failed exec does not skip the cleanup; the cycle
    // counts only if both succeeded.
    auto gone = co_await h->destroy(info->id);
    ok += (out && gone) ? 1 : 0;
  }
  co_return ok;
}

void BM_CreateExecDestroy(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto h = SandboxHarness::local_default();
  auto events = h->subscribe();  // a subscriber, so that events are really published
  long ok = 0;
  for (auto _ : state) {
    std::vector<JoinHandle<int>> joins;
    // All callers are spawned before the first join; joining inside this loop would run them one
    // after another.
    for (int c = 0; c < callers; ++c) joins.push_back(spawn(bench_runtime(), cycles(h)));
    for (auto& j : joins) ok += j.join_blocking().value();
  }
  // With 64 callers, each iteration must add 64 * 100 = 6,400 successes; a single failed cycle
  // marks the run as an error.
  if (ok != static_cast<long>(state.iterations()) * kBatch * callers) state.SkipWithError("a cycle failed");
  state.SetItemsProcessed(state.iterations() * kBatch * callers);
}
BENCHMARK(BM_CreateExecDestroy)->ArgName("callers")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::vector<NodeInfo> nodes(int n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> cpus(0, 64), mem(0, 262144);
  std::vector<NodeInfo> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    NodeInfo node{fmt::format("node-{}", i), {}, cpus(rng), mem(rng)};
    // This assignment replaces the whole list, so it must precede the `push_back` below. Node 30
    // ends with all three labels, node 10 with two, node 3 with only "zone-a".
    if (i % 10 == 0) node.labels = {"ssd", "gpu"};
    if (i % 3 == 0) node.labels.push_back("zone-a");
    out.push_back(std::move(node));
  }
  return out;
}

void BM_Place(benchmark::State& state) {
  const bool labelled = state.range(0) != 0;
  const auto candidates = nodes(10000);
  BestFitScheduler scheduler;
  const SandboxLimits limits = resolve_limits(SandboxProfile::FullStack, std::nullopt);
  // Left empty, it requests no label; "gpu" is carried by every tenth node, 1,000 of the 10,000.
  std::optional<std::string_view> label;
  if (labelled) label = "gpu";
  for (auto _ : state) benchmark::DoNotOptimize(scheduler.place(limits, label, candidates));
  // Items are candidate nodes, not placements: each call counts as 10,000.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(candidates.size()));
}
BENCHMARK(BM_Place)->ArgName("label")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
