// Emitting on an event bus with 0, 1 and 8 native subscribers, with a run-tree builder and
// with an attached (no-op) tracer; and a stream reader task keeping up with 100k events
// emitted from a plain thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/event_bus.hpp"
#include "observability/attach.hpp"
#include "observability/event_stream.hpp"
#include "observability/run_tree.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;

// Times event emission with different listeners: plain callbacks, a run-tree builder, a tracer,
// and a stream drained by a coroutine while another thread emits. The first three build the bus
// once and time the emit calls on the benchmark thread. The stream case makes a new bus, stream
// and thread in every iteration, so their set-up is part of its time.
events::ToolInvoked tool_event() { return events::ToolInvoked{"calc", 42, 3, true}; }

void BM_Emit(benchmark::State& state) {
  EventBus bus;
  std::atomic<std::uint64_t> seen{0};
  for (int i = 0; i < state.range(0); ++i) {
    // Relaxed order is enough because the counter is only a tally and publishes no other data.
    bus.subscribe([&seen](const Event&) { seen.fetch_add(1, std::memory_order_relaxed); });
  }
  for (auto _ : state) bus.emit(tool_event());
  benchmark::DoNotOptimize(seen.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Emit)->Arg(0)->Arg(1)->Arg(8);

void BM_EmitIntoRunTree(benchmark::State& state) {
  EventBus bus;
  auto builder = std::make_shared<observability::RunTreeBuilder>();
  observability::RunTreeBuilder::attach(builder, bus);
  // Run ids wrap after 4096 emits, so emits 0 and 4096 both go to run-0 and the number of distinct
  // runs stays bounded.
  std::uint64_t i = 0;
  // A few thousand runs, each with a handful of events.
  for (auto _ : state) bus.emit_with_run(tool_event(), "run-" + std::to_string(i++ % 4096), "root");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitIntoRunTree);

class NoopTracer final : public observability::Tracer {
 public:
  // Raised in on_event and polled by the benchmark thread after its loop to learn when the
  // deliveries are done.
  std::atomic<std::uint64_t> seen{0};
  Task<Result<void>> on_event(const Event&) override {
    seen.fetch_add(1, std::memory_order_relaxed);
    co_return Result<void>{};
  }
  Task<Result<void>> flush() override { co_return Result<void>{}; }
};

void BM_EmitToAttachedTracer(benchmark::State& state) {
  EventBus bus;
  auto tracer = std::make_shared<NoopTracer>();
  observability::attach_tracer(bus, tracer);
  for (auto _ : state) bus.emit(tool_event());
  state.SetItemsProcessed(state.iterations());
  // Let the deliveries catch up before the next run measures anything.
  while (tracer->seen.load() < static_cast<std::uint64_t>(state.iterations())) std::this_thread::yield();
}
BENCHMARK(BM_EmitToAttachedTracer)->UseRealTime();

// Returns the number of events received, which is below n only if the stream ends early. The
// stream pointer is taken by value so that the coroutine frame holds its own copy across
// suspensions.
Task<std::uint64_t> read_all(observability::EventStreamPtr stream, std::uint64_t n) {
  std::uint64_t got = 0;
  while (got < n) {
    auto e = co_await stream->next();
    if (!e) break;
    ++got;
  }
  co_return got;
}

void BM_StreamReaderKeepsUp(benchmark::State& state) {
  constexpr std::uint64_t kEvents = 100'000;
  auto& rt = runtime::Runtime::named("kelvo-bench-bus", 2);
  for (auto _ : state) {
    EventBus bus;
    // The stream is opened before the emitter thread starts, so it is already in place for the
    // first event.
    auto stream = observability::EventStream::open(bus);
    std::thread emitter([&bus] {
      for (std::uint64_t i = 0; i < kEvents; ++i) bus.emit(tool_event());
    });
    auto got = runtime::block_on(rt, read_all(stream, kEvents));
    // The join must come before the bus goes out of scope, since the thread uses it by reference,
    // and destroying a joinable std::thread ends the process.
    emitter.join();
    if (!got || *got != kEvents) state.SkipWithError("the reader lost events");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_StreamReaderKeepsUp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
