// Writing a run tree: a JSON-lines flush (what `flush_jsonl` and a `jsonl_tracer`'s flush do)
// and the walk of a stdout flush, over 2,000, 8,000 and 32,000 runs, each either the child of
// the one before (a chain as deep as it is long) or one of the children of a single parent.
// The two shapes write as many lines, so their times should stay close. (The printed lines
// themselves are indented by their depth, so a chain's printout grows with the square of its
// length; the walk that orders them does not.)
//
//   cmake -S . -B build/bench -G Ninja -DKELVO_BUILD_BENCH=ON && cmake --build build/bench --target bench_run_tree_bench
//   build/bench/bench/bench_run_tree_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/event.hpp"
#include "observability/run_tree.hpp"
#include "observability/tracer.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;

enum Shape : int { kChain = 0, kOneParent = 1 };

std::shared_ptr<observability::RunTreeBuilder> tree(std::int64_t runs, Shape shape) {
  auto builder = std::make_shared<observability::RunTreeBuilder>();
  auto record = [&](std::string run, std::optional<std::string> parent) {
    Event e;
    e.timestamp_ms = 1000;
    e.run_id = std::move(run);
    e.parent_run_id = std::move(parent);
    e.kind = events::ToolInvoked{"calc", 42, 3, true};
    builder->record(e);
  };
  record("run-0", std::nullopt);
  for (std::int64_t i = 1; i < runs; ++i) {
    record("run-" + std::to_string(i), shape == kChain ? "run-" + std::to_string(i - 1) : std::string("run-0"));
  }
  return builder;
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"runs", "one_parent"});
  for (std::int64_t runs : {2000, 8000, 32000}) {
    b->Args({runs, kChain});
    b->Args({runs, kOneParent});
  }
  b->Unit(benchmark::kMillisecond);
}

void BM_FlushJsonl(benchmark::State& state) {
  auto builder = tree(state.range(0), static_cast<Shape>(state.range(1)));
  auto& rt = runtime::Runtime::named("kelvo-bench-tree", 1);
  for (auto _ : state) {
    auto sink = std::make_shared<observability::InMemorySink>();
    auto tracer = std::make_shared<observability::JsonlTracer>(builder, sink);
    auto done = runtime::block_on(rt, tracer->flush());
    if (!done || !*done) state.SkipWithError("the flush failed");
    benchmark::DoNotOptimize(sink->lines().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlushJsonl)->Apply(shapes)->UseRealTime();

// The order and depth of a stdout flush's lines.
void BM_DepthFirst(benchmark::State& state) {
  auto builder = tree(state.range(0), static_cast<Shape>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(observability::depth_first(*builder).size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DepthFirst)->Apply(shapes);

}  // namespace
