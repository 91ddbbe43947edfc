// Recursive character splitting of prose-like text (chunk 1000, overlap 200) at 1 MB and
// 10 MB: bytes per second, and the 10 MB / 1 MB time ratio (linear work gives about 10).
// Ingestion of 10,000 chunks with the mock embedder into the in-memory long store.
// bench/python/ingest_bench.py measures the same ingestion with a Python embedder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "embed/mock_embedder.hpp"
#include "ingest/ingest.hpp"
#include "ingest/recursive_splitter.hpp"
#include "memory/in_memory_long_store.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;

// Sentences of random words, paragraphs of a few sentences, a multibyte word now and then.
std::string prose(std::size_t bytes) {
  static const char* words[] = {"the", "engine", "splits", "text", "into", "chunks", "überall", "quickly",
                                "memory", "vectors", "are", "stored", "and", "found", "again", "naïve"};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(bytes + 64);
  std::size_t sentence = 0;
  while (out.size() < bytes) {
    const std::size_t n = 6 + rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[rng() % 16];
    }
    out += ". ";
    if (++sentence % 5 == 0) out += (sentence % 15 == 0) ? "\n\n" : "\n";
  }
  return out;
}

void BM_RecursiveSplit(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)) << 20);
  auto splitter = *ingest::RecursiveCharacterSplitter::make(1000, 200);
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto out = splitter->split_text(text);
    pieces = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["chunks"] = static_cast<double>(pieces);
}
BENCHMARK(BM_RecursiveSplit)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The linearity figure on its own: one timing of each size, best of five.
void BM_RecursiveSplitRatio(benchmark::State& state) {
  auto splitter = *ingest::RecursiveCharacterSplitter::make(1000, 200);
  const std::string small = prose(1 << 20), large = prose(10 << 20);
  auto best = [&](const std::string& t) {
    double b = 1e30;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto out = splitter->split_text(t);
      benchmark::DoNotOptimize(out);
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  };
  double ratio = 0;
  for (auto _ : state) ratio = best(large) / best(small);
  state.counters["ratio_10MB_over_1MB"] = ratio;
}
BENCHMARK(BM_RecursiveSplitRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IngestMock(benchmark::State& state) {
  auto& rt = runtime::Runtime::named("kelvo-bench", 1);
  auto embedder = *embed::MockEmbedder::make(384);
  ingest::Documents chunks;
  const std::string text = prose(10'000 * 200);
  for (std::size_t i = 0; i < 10'000; ++i) chunks.emplace_back("c" + std::to_string(i), text.substr(i * 200, 200));
  for (auto _ : state) {
    auto store = std::make_shared<memory::InMemoryLongStore>();
    auto n = runtime::block_on(rt, ingest::ingest(store, memory::Namespace{{"b"}}, embedder, chunks));
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_IngestMock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
