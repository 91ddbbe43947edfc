// A scan spread over worker threads must give what one thread gives: every score bit for
// bit, the stable order, ties and NaN included. The spreads here are forced (any size is
// worth spreading) so that small collections, cheap enough for a sanitizer build, are cut
// into many parts scored by several threads.
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "embed/in_memory_ann_index.hpp"
#include "embed/search_spread.hpp"
#include "embed/similarity.hpp"
#include "embed/vector_column.hpp"
#include "runtime/block_on.hpp"
#include "runtime/parallel_parts.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace kelvo::embed {
namespace {

using testing::bits;

runtime::Runtime& workers() { return runtime::Runtime::named("kelvo-test-spr", 4); }

SearchSpread forced(runtime::Runtime& rt, std::size_t max_threads = 0) {
  SearchSpread s;
  s.runtime = &rt;
  s.max_threads = max_threads;
  s.min_bytes_per_thread = 1;
  return s;
}

// Collections that stress the merge: few distinct vectors (long runs of equal scores that
// cross chunk and worker boundaries), NaN entries, zero vectors, negative zero scores.
struct Collection {
  const char* name;
  std::size_t dim;
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
};

std::vector<Collection> collections() {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coarse(-2, 2);
  std::normal_distribution<float> normal;
  auto coarse_vec = [&](std::size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = static_cast<float>(coarse(rng));
    return v;
  };
  auto normal_vec = [&](std::size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::vector<Collection> out;

  Collection ties{"ties", 7, {}, {}};
  for (int i = 0; i < 6000; ++i) ties.vectors.push_back(coarse_vec(7));
  for (int i = 0; i < 4; ++i) ties.queries.push_back(coarse_vec(7));
  out.push_back(std::move(ties));

  Collection nan{"NaN entries", 5, {}, {}};
  for (int i = 0; i < 5000; ++i) {
    auto v = coarse_vec(5);
    if (i % 331 == 17) v[i % 5] = std::nanf("");
    nan.vectors.push_back(v);
  }
  for (int i = 0; i < 3; ++i) nan.queries.push_back(coarse_vec(5));
  out.push_back(std::move(nan));

  Collection odd{"zeros, negative zeros, a NaN query", 2, {}, {}};
  for (int i = 0; i < 9000; ++i) {
    switch (i % 4) {
      case 0: odd.vectors.push_back({0.0f, 0.0f}); break;          // scores 0.0
      case 1: odd.vectors.push_back({-1.0f, 0.0f}); break;         // -0.0 against (0, -1)
      case 2: odd.vectors.push_back({1.0f, static_cast<float>(i % 7)}); break;
      default: odd.vectors.push_back(normal_vec(2)); break;
    }
  }
  odd.queries = {{0.0f, -1.0f}, {0.0f, 0.0f}, {std::nanf(""), 1.0f}, {1.0f, 1.0f}};
  out.push_back(std::move(odd));

  Collection wide{"384 components", 384, {}, {}};
  for (int i = 0; i < 3000; ++i) wide.vectors.push_back(i % 500 == 3 ? wide.vectors.front() : normal_vec(384));
  for (int i = 0; i < 3; ++i) wide.queries.push_back(normal_vec(384));
  out.push_back(std::move(wide));
  return out;
}

TEST(SpreadSearch, IndexGivesTheHitsOfOneThread) {
  runtime::Runtime& rt = workers();
  for (const Collection& c : collections()) {
    InMemoryAnnIndex idx(c.dim);
    for (std::size_t i = 0; i < c.vectors.size(); ++i) ASSERT_TRUE(idx.upsert_now(i * 7919 % 100003, c.vectors[i]));
    const std::size_t n = c.vectors.size();
    for (const auto& q : c.queries) {
      for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{257}, n - 1, n + 5}) {
        const auto alone = *idx.search_now(q, k, SearchSpread::alone());
        for (std::size_t threads : {2u, 3u, 0u}) {
          const auto spread = *idx.search_now(q, k, forced(rt, threads));
          ASSERT_EQ(spread.size(), alone.size()) << c.name;
          for (std::size_t r = 0; r < alone.size(); ++r) {
            ASSERT_EQ(spread[r].id, alone[r].id) << c.name << " k " << k << " threads " << threads << " rank " << r;
            ASSERT_EQ(bits(spread[r].score), bits(alone[r].score)) << c.name << " k " << k << " rank " << r;
          }
        }
      }
    }
  }
}

// The asynchronous search finds its runtime from its own executor, also when its first
// steps run on a thread that is no worker.
TEST(SpreadSearch, TaskSearchAgreesWithOneThread) {
  const Collection c = collections().front();
  InMemoryAnnIndex idx(c.dim);
  for (std::size_t i = 0; i < c.vectors.size(); ++i) ASSERT_TRUE(idx.upsert_now(i, c.vectors[i]));
  auto got = runtime::block_on(workers(), idx.search(c.queries[0], 50));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *idx.search_now(c.queries[0], 50, SearchSpread::alone()));
}

TEST(SpreadSearch, ColumnGivesEveryRunOnceWithScoresOfOneThread) {
  runtime::Runtime& rt = workers();
  VectorColumn col(5);
  std::mt19937 rng(2);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 7000; ++i) {
    std::vector<float> v(5);
    for (float& x : v) x = normal(rng);
    col.acquire(v);
  }
  col.release(100);
  col.release(6999);
  const std::vector<float> q = {0.3f, -1.0f, 2.0f, 0.0f, 0.5f};
  std::vector<float> alone(col.slot_count(), -9.0f);
  col.score(q, [&](std::size_t first, const float* s, std::size_t n) {
    std::copy(s, s + n, alone.begin() + static_cast<std::ptrdiff_t>(first));
  });

  const SearchSpread::Helpers helpers = col.helpers_for(forced(rt));
  // Four workers: the caller and three helpers, fewer where the process may use fewer CPUs.
  EXPECT_EQ(helpers.count, std::min<std::size_t>(3, runtime::usable_cpus() - 1));
  const std::size_t count = 3;
  std::vector<float> spread(col.slot_count(), -9.0f);
  std::vector<std::size_t> last_first(count + 1, 0);
  std::vector<char> started(count + 1, 0);
  std::mutex m;
  std::set<std::size_t> firsts;
  std::atomic<bool> ordered = true;
  col.score_spread(q, rt, count, [&](std::size_t worker, std::size_t first, const float* s, std::size_t n) {
    std::copy(s, s + n, spread.begin() + static_cast<std::ptrdiff_t>(first));
    if (started[worker] && first <= last_first[worker]) ordered = false;
    started[worker] = 1;
    last_first[worker] = first;
    std::lock_guard lock(m);
    EXPECT_TRUE(firsts.insert(first).second) << "run " << first << " given twice";
  });
  EXPECT_TRUE(ordered);
  // Every slot was written: none keeps the -9 it started with unless its score is -9.
  for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(bits(spread[i]), bits(alone[i])) << i;
}

TEST(SpreadSearch, WhenToSpread) {
  runtime::Runtime& rt = workers();
  auto one = runtime::Runtime::single_threaded();
  struct Case {
    const char* name;
    SearchSpread spread;
    std::size_t bytes, parts, helpers;
  };
  SearchSpread capped = forced(rt, 2);
  SearchSpread by_default;
  by_default.runtime = &rt;
  SearchSpread on_one;
  on_one.runtime = one.get();
  on_one.min_bytes_per_thread = 1;
  const std::size_t mib = std::size_t{1} << 20;
  const Case cases[] = {
      {"no runtime", SearchSpread::alone(), 1000 * mib, 100, 0},
      {"single-threaded runtime", on_one, 1000 * mib, 100, 0},
      {"small collection", by_default, SearchSpread::kMinBytesPerThread * 2 - 1, 100, 0},
      {"two threads' worth", by_default, SearchSpread::kMinBytesPerThread * 2, 100, 1},
      {"more than the workers", by_default, 1000 * mib, 100, 3},
      {"capped", capped, 1000 * mib, 100, 1},
      {"one part", forced(rt), 1000 * mib, 1, 0},
      {"few parts", forced(rt), 1000 * mib, 2, 1},
  };
  for (const Case& c : cases) {
    SearchSpread::Helpers h = c.spread.helpers_for(c.bytes, c.parts);
    // The CPUs this process may use cap the count too (taskset).
    EXPECT_EQ(h.count, std::min(c.helpers, runtime::usable_cpus() - 1)) << c.name;
    if (h.count != 0) {
      EXPECT_EQ(h.runtime, &rt) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvo::embed
