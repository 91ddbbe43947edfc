// The harness loop's own cost per iteration, with native strategies that never suspend:
// what a Python-backed step is compared against.
#include <benchmark/benchmark.h>

#include "harness/harness.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::harness;

// Runs one harness again and again with a step that always answers continue, which leaves it to
// the iteration cap to end each run.
class Count final : public LoopStrategy {
 public:
  Task<Result<StepOutcome>> step(const HarnessState& state) override {
    co_return ContinueStep{static_cast<std::int64_t>(state.iteration), "s"};
  }
};

void BM_HarnessRun(benchmark::State& state) {
  auto& rt = runtime::Runtime::named("kelvo-bench", 2);
  const auto steps = static_cast<std::uint64_t>(state.range(0));
  HarnessSpec spec;
  spec.id = "bench";
  auto h = std::make_shared<Harness>(spec, std::make_shared<Count>(), std::make_shared<IterationCapTermination>(steps),
                                     EventBus{});
  for (auto _ : state) {
    // The harness is passed as a parameter because parameters are copied into the coroutine frame,
    // while a capture would stay in the lambda object.
    auto r = runtime::block_on(rt, [](HarnessPtr h) -> Task<Result<json::Value>> { co_return co_await h->run(); }(h));
    benchmark::DoNotOptimize(r);
  }
  // Items are steps and not runs: with a cap of 32, each iteration counts 32.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps));
}
BENCHMARK(BM_HarnessRun)->Arg(1)->Arg(32)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
