// Exhaustive top-10 search over 100,000 vectors of 384 dimensions in the in-memory vector
// index and the in-memory long store, insertion rates, and the bytes held per stored vector.
// bench/python/vector_search_bench.py sets the same search beside NumPy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "embed/detail/score_kernel.hpp"
#include "embed/in_memory_ann_index.hpp"
#include "memory/in_memory_long_store.hpp"

namespace {

using namespace kelvo;

constexpr std::size_t kCount = 100'000;
constexpr std::size_t kDim = 384;

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  double ss = 0;
  for (float& x : v) {
    x = normal(rng);
    ss += double(x) * x;
  }
  const float inv = static_cast<float>(1.0 / std::sqrt(ss));
  for (float& x : v) x *= inv;
  return v;
}

const std::vector<std::vector<float>>& vectors() {
  static const auto vs = [] {
    std::mt19937 rng(42);
    std::vector<std::vector<float>> out;
    out.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i) out.push_back(unit_vector(rng));
    return out;
  }();
  return vs;
}

const embed::InMemoryAnnIndex& filled_index() {
  static const auto idx = [] {
    auto p = std::make_unique<embed::InMemoryAnnIndex>(kDim);
    for (std::size_t i = 0; i < kCount; ++i) (void)p->upsert_now(i, vectors()[i]);
    return p;
  }();
  return *idx;
}

const memory::InMemoryLongStore& filled_store() {
  static const auto store = [] {
    auto p = std::make_unique<memory::InMemoryLongStore>();
    const memory::Namespace ns{{"docs"}};
    for (std::size_t i = 0; i < kCount; ++i) {
      p->put_now(ns, "doc-" + std::to_string(i), static_cast<std::uint64_t>(i), std::span<const float>(vectors()[i]));
    }
    return p;
  }();
  return *store;
}

void BM_AnnSearchTop10(benchmark::State& state) {
  const auto& idx = filled_index();
  std::mt19937 rng(7);
  const auto q = unit_vector(rng);
  for (auto _ : state) benchmark::DoNotOptimize(idx.search_now(q, 10));
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["bytes_per_vector"] = double(idx.memory_bytes()) / kCount;
  state.counters["raw_f32_bytes"] = double(kDim * sizeof(float));
  state.SetLabel(embed::detail::best_score_kernel_name());
}
BENCHMARK(BM_AnnSearchTop10)->Unit(benchmark::kMillisecond);

void BM_LongStoreSearchTop10(benchmark::State& state) {
  const auto& store = filled_store();
  std::mt19937 rng(7);
  const auto q = unit_vector(rng);
  const memory::Namespace ns{{"docs"}};
  for (auto _ : state) benchmark::DoNotOptimize(store.search_now(ns, 10, std::span<const float>(q)));
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["bytes_per_vector"] = double(store.memory_bytes()) / kCount;
  state.counters["raw_f32_bytes"] = double(kDim * sizeof(float));
}
BENCHMARK(BM_LongStoreSearchTop10)->Unit(benchmark::kMillisecond);

void BM_AnnInsert100k(benchmark::State& state) {
  const auto& vs = vectors();
  for (auto _ : state) {
    embed::InMemoryAnnIndex idx(kDim);
    for (std::size_t i = 0; i < kCount; ++i) (void)idx.upsert_now(i, vs[i]);
    benchmark::DoNotOptimize(idx.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_AnnInsert100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LongStoreInsert100k(benchmark::State& state) {
  const auto& vs = vectors();
  const memory::Namespace ns{{"docs"}};
  for (auto _ : state) {
    memory::InMemoryLongStore store;
    for (std::size_t i = 0; i < kCount; ++i) {
      store.put_now(ns, "doc-" + std::to_string(i), static_cast<std::uint64_t>(i), std::span<const float>(vs[i]));
    }
    benchmark::DoNotOptimize(store.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_LongStoreInsert100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
