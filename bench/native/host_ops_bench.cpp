// Host operations: event-log appends from 8 concurrent writers (one shared log object, and
// one object per writer), reading back a log of 1,000,000 lines, and one dispatch of 100
// builtin hooks on a multi-threaded runtime.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/time.hpp"
#include "host/event_log.hpp"
#include "host/hook_registry.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;
namespace fs = std::filesystem;

// Exercises the host's event log and its hook dispatcher. The log cases keep their files in one
// scratch folder, each under its own name, and remove what an earlier run left so that old lines
// are not counted. In the shared-log case thread 0 owns set-up and clean-up, and relies on the
// benchmark library holding all threads at the start and end of the timed loop.
fs::path scratch(const char* name) {
  fs::path dir = fs::temp_directory_path() / "kelvo-host-bench";
  fs::create_directories(dir);
  return dir / name;
}

host::EventRecord sample(std::uint64_t i) {
  // The record is stamped with the current time, so a timed emit also pays for reading the clock
  // and building the payload.
  return host::EventRecord{time::now_ms(), "turn", "agent-1", json::Value{{"i", i}, {"text", "hello there"}}};
}

void BM_EventLogEmitShared(benchmark::State& state) {
  // Static, so that the benchmark threads share one pointer; a plain local would give each thread
  // its own.
  static host::EventLog* log = nullptr;
  // The other threads use the log only inside the timed loop, which no thread enters until all
  // have arrived.
  if (state.thread_index() == 0) {
    fs::remove(scratch("shared.jsonl"));
    log = new host::EventLog(scratch("shared.jsonl"));
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!log->emit(sample(i++))) state.SkipWithError("emit failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Threads also wait for each other when the loop ends, so none is still emitting when the log is
  // deleted.
  if (state.thread_index() == 0) {
    delete log;
    fs::remove(scratch("shared.jsonl"));
  }
}
BENCHMARK(BM_EventLogEmitShared)->Threads(1)->Threads(8)->UseRealTime();

// Separate objects share no mutex: only the single O_APPEND write orders their lines.
void BM_EventLogEmitSeparate(benchmark::State& state) {
  if (state.thread_index() == 0) fs::remove(scratch("separate.jsonl"));
  host::EventLog log(scratch("separate.jsonl"));
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (!log.emit(sample(i++))) state.SkipWithError("emit failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogEmitSeparate)->Threads(8)->UseRealTime();

void BM_EventLogReadAll(benchmark::State& state) {
  const auto path = scratch("million.jsonl");
  const std::size_t lines = static_cast<std::size_t>(state.range(0));
  {
    fs::remove(path);
    // The whole file is built in memory and written at once, which spares the set-up a separate
    // append for each line.
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
      text += host::event_line(sample(i));
      text += '\n';
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes what is still buffered, so it has to happen before the log is read.
    std::fclose(f);
    state.counters["bytes"] = static_cast<double>(text.size());
  }
  host::EventLog log(path);
  for (auto _ : state) {
    auto all = log.read_all();
    // Checking the line count keeps a short read from passing as a fast one.
    if (!all || all->size() != lines) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
  fs::remove(path);
}
BENCHMARK(BM_EventLogReadAll)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DispatchHooks(benchmark::State& state) {
  // Static, so the worker threads are reused when the library calls this function again for
  // another argument.
  static runtime::Runtime rt("bench-host", 4);
  host::HookRegistry reg;
  for (int i = 0; i < state.range(0); ++i) {
    // A true result means failure here, the reverse of emit, where false does.
    if (reg.register_builtin("redact_secrets", "turn", "post", {}, 1000)) state.SkipWithError("register failed");
  }
  const json::Value payload{{"text", "the key is sk-abcdefghijklmnopqrstu and api_key = 12345678"}};
  for (auto _ : state) {
    // The temporary dispatcher lives until the full statement ends, so it outlasts the wait in
    // block_on.
    auto results = runtime::block_on(rt, host::HookDispatcher(reg).dispatch("turn", host::HookWhen::Post, payload));
    if (!results || results->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("dispatch failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DispatchHooks)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
