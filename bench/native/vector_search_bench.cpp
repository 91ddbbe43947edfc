// Exhaustive top-10 search over 100,000 vectors of 384 dimensions in the in-memory vector
// index and the in-memory long store, insertion rates, and the bytes held per stored vector.
// bench/python/vector_search_bench.py sets the same search beside NumPy.
//
// Spread scans (a runtime of 8 idle workers helping the calling thread):
//   BM_AnnSearchThreads/T, BM_LongStoreSearchThreads/T: the search on at most T threads.
//   BM_SearchScaling: in one run, for T = 1, 2, 4, 8, the search and its floor, a plain
//     streaming read of the same number of bytes cut into the same 2 MB parts on T threads
//     (what the memory gives); counters search_ms_T, floor_ms_T, speedup_T (time on one
//     thread over time on T) and search_over_floor_T.
//   BM_SpreadThreshold/N: N vectors spread over 2 and 8 threads, whatever the size, and as
//     searches do by default (SearchSpread::kMinBytesPerThread), each against one thread:
//     a ratio below 1 means spreading pays.
// Run under `taskset -c 0-1` and the like to see what fewer cores give: spreads never use
// more threads than the process may run on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <chrono>
#include <cstring>

#include "embed/detail/score_kernel.hpp"
#include "embed/in_memory_ann_index.hpp"
#include "embed/search_spread.hpp"
#include "memory/in_memory_long_store.hpp"
#include "runtime/parallel_parts.hpp"
#include "runtime/runtime.hpp"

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

runtime::Runtime& helpers() { return runtime::Runtime::named("kelvo-bench-srch", 8); }

embed::SearchSpread up_to(std::size_t threads) {
  embed::SearchSpread s;
  s.runtime = &helpers();
  s.max_threads = threads;
  return s;
}

void BM_AnnSearchThreads(benchmark::State& state) {
  const auto& idx = filled_index();
  std::mt19937 rng(7);
  const auto q = unit_vector(rng);
  const auto spread = up_to(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(idx.search_now(q, 10, spread));
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_AnnSearchThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongStoreSearchThreads(benchmark::State& state) {
  const auto& store = filled_store();
  std::mt19937 rng(7);
  const auto q = unit_vector(rng);
  const memory::Namespace ns{{"docs"}};
  const auto spread = up_to(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.search_now(ns, 10, std::span<const float>(q), spread));
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_LongStoreSearchThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a scan: reading the same bytes, nothing else, in parts of 2 MB on T threads.
struct ReadFloor {
  static constexpr std::size_t kPart = std::size_t{2} << 20;
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(kCount * kDim * sizeof(float) / 8, 1);

  std::uint64_t run(std::size_t threads) const {
    const std::size_t per_part = kPart / 8;
    const std::size_t parts = (words.size() + per_part - 1) / per_part;
    std::vector<std::uint64_t> sums(threads, 0);
    runtime::run_parts(helpers(), threads - 1, parts, [&](std::size_t part, std::size_t slot) noexcept {
      const std::uint64_t* p = words.data() + part * per_part;
      const std::size_t n = std::min(per_part, words.size() - part * per_part);
      // Four independent 16-byte sums: the loads, not the adds, set the pace.
      typedef std::uint64_t V __attribute__((vector_size(16)));
      V a = {}, b = {}, c = {}, d = {};
      std::size_t i = 0;
      auto load = [&](std::size_t at) {
        V v;
        std::memcpy(&v, p + at, sizeof v);
        return v;
      };
      for (; i + 8 <= n; i += 8) {
        a += load(i);
        b += load(i + 2);
        c += load(i + 4);
        d += load(i + 6);
      }
      const V all = a + b + c + d;
      std::uint64_t sum = all[0] + all[1];
      for (; i < n; ++i) sum += p[i];
      sums[slot] += sum;
    });
    std::uint64_t total = 0;
    for (std::uint64_t s : sums) total += s;
    return total;
  }
};

template <class F>
double best_ms(F&& f, int rounds = 15) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_SearchScaling(benchmark::State& state) {
  const auto& idx = filled_index();
  const ReadFloor floor;
  std::mt19937 rng(7);
  const auto q = unit_vector(rng);
  for (auto _ : state) {
    double one = 0;
    for (std::size_t t : {1u, 2u, 4u, 8u}) {
      const auto spread = up_to(t);
      const double search = best_ms([&] { benchmark::DoNotOptimize(idx.search_now(q, 10, spread)); });
      const double read = best_ms([&] { benchmark::DoNotOptimize(floor.run(t)); });
      if (t == 1) one = search;
      const std::string n = std::to_string(t);
      state.counters["search_ms_" + n] = search;
      state.counters["floor_ms_" + n] = read;
      state.counters["speedup_" + n] = one / search;
      state.counters["search_over_floor_" + n] = search / read;
    }
  }
  state.counters["usable_cpus"] = static_cast<double>(runtime::usable_cpus());
}
BENCHMARK(BM_SearchScaling)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SpreadThreshold(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  embed::InMemoryAnnIndex idx(kDim);
  for (std::size_t i = 0; i < n; ++i) (void)idx.upsert_now(i, vectors()[i]);
  std::mt19937 rng(7);
  const auto q = unit_vector(rng);
  embed::SearchSpread two = up_to(2), eight = up_to(8);
  two.min_bytes_per_thread = eight.min_bytes_per_thread = 1;  // spread whatever the size
  const embed::SearchSpread policy = up_to(0);                // what searches do by default
  const embed::SearchSpread ways[] = {embed::SearchSpread::alone(), two, eight, policy};
  for (auto _ : state) {
    // Rounds taking each way in turn, the best of each kept: load from elsewhere on the
    // machine hits all four alike.
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    for (int round = 0; round < 100; ++round) {
      for (int w = 0; w < 4; ++w) {
        best[w] = std::min(best[w], best_ms([&] { benchmark::DoNotOptimize(idx.search_now(q, 10, ways[w])); }, 2));
      }
    }
    state.counters["alone_us"] = best[0] * 1e3;
    state.counters["spread_over_alone_2"] = best[1] / best[0];
    state.counters["spread_over_alone_8"] = best[2] / best[0];
    state.counters["default_over_alone"] = best[3] / best[0];
  }
  state.counters["MB"] = double(n * kDim * sizeof(float)) / (1 << 20);
}
BENCHMARK(BM_SpreadThreshold)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Iterations(1)->Unit(benchmark::kMillisecond);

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
