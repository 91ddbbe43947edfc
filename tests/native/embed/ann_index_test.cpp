/*
 * Checks the in-memory vector index against two rules: hits are ranked by cosine similarity, and
 * equal scores keep insertion order. Fixed cases pin replacement, dimension errors, zero vectors
 * and a k of 0. A randomised case compares the hits with a full stable sort of the same entries,
 * and the last case writes and searches from four threads. Calls that return a task go through
 * run, which blocks until the task ends; the threaded case uses the direct _now calls instead.
 */
#include "embed/in_memory_ann_index.hpp"

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "embed/similarity.hpp"
#include "embed/top_k.hpp"
#include "support.hpp"

namespace kelvo::embed {
namespace {

using testing::bits;
using testing::run;

std::vector<AnnHit> search(InMemoryAnnIndex& idx, std::vector<float> q, std::uint64_t k) {
  auto r = run(idx.search(std::move(q), k));
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  // A failed search has already been recorded by the EXPECT above, which does not stop the test,
  // so an empty list is returned and the error is never dereferenced as a value.
  return r ? *r : std::vector<AnnHit>{};
}

TEST(InMemoryAnnIndex, UpsertSearchAndLen) {
  InMemoryAnnIndex idx(3);
  ASSERT_TRUE(run(idx.upsert(1, {1, 0, 0})));
  ASSERT_TRUE(run(idx.upsert(2, {0, 1, 0})));
  EXPECT_EQ(search(idx, {1, 0, 0}, 5), (std::vector<AnnHit>{{1, 1.0f}, {2, 0.0f}}));
  EXPECT_EQ(*run(idx.len()), 2u);

  // Replacing keeps the entry's place and count.
  ASSERT_TRUE(run(idx.upsert(1, {0, 0, 1})));
  EXPECT_EQ(*run(idx.len()), 2u);
  EXPECT_EQ(search(idx, {0, 0, 1}, 1), (std::vector<AnnHit>{{1, 1.0f}}));
  // Both stored unit vectors score 1/sqrt(3) here. Id 1 comes first although it was written last,
  // so replacing it did not move it behind id 2.
  EXPECT_EQ(search(idx, {1, 1, 1}, 5)[0].id, 1u);  // equal scores: insertion order
}

TEST(InMemoryAnnIndex, DimensionMismatchesFailAndChangeNothing) {
  InMemoryAnnIndex idx(4);
  auto up = run(idx.upsert(1, {1, 2, 3}));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().display(), "internal: vector dim 3 != index dim 4");
  EXPECT_EQ(*run(idx.len()), 0u);
  auto s = run(idx.search({1, 2, 3, 4, 5}, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "internal: query dim 5 != index dim 4");
}

TEST(InMemoryAnnIndex, EmptyIndexZeroKZeroVectorsAndZeroDimension) {
  InMemoryAnnIndex idx(2);
  EXPECT_TRUE(search(idx, {1, 0}, 10).empty());
  ASSERT_TRUE(run(idx.upsert(9, {0, 0})));
  ASSERT_TRUE(run(idx.upsert(4, {1, 1})));
  EXPECT_TRUE(search(idx, {1, 0}, 0).empty());
  auto hits = search(idx, {1, 0}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 4u);
  EXPECT_EQ(hits[1], (AnnHit{9, 0.0f}));  // a zero vector scores 0.0
  EXPECT_EQ(search(idx, {0, 0}, 10), (std::vector<AnnHit>{{9, 0.0f}, {4, 0.0f}}));  // zero query

  InMemoryAnnIndex none(0);
  ASSERT_TRUE(run(none.upsert(1, {})));
  ASSERT_TRUE(run(none.upsert(2, {})));
  EXPECT_EQ(search(none, {}, 5), (std::vector<AnnHit>{{1, 0.0f}, {2, 0.0f}}));
}

// The ranking the index must give: every entry scored with cosine_similarity, stably sorted.
std::vector<AnnHit> reference(const std::vector<std::pair<std::uint64_t, std::vector<float>>>& entries,
                              const std::vector<float>& q, std::size_t k) {
  std::vector<Ranked<float>> all;
  // The position i breaks ties, so entries must be listed in the order in which the index first
  // saw their ids.
  for (std::size_t i = 0; i < entries.size(); ++i) all.push_back({cosine_similarity(entries[i].second, q), i});
  std::vector<AnnHit> out;
  for (const auto& r : rank_stable(std::move(all), k)) out.push_back({entries[r.pos].first, r.key});
  return out;
}

TEST(InMemoryAnnIndex, TopKEqualsTheFullStableRanking) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coarse(-2, 2);  // few distinct vectors: many equal scores
  const std::size_t dim = 7;
  for (bool with_nan : {false, true}) {
    InMemoryAnnIndex idx(dim);
    std::vector<std::pair<std::uint64_t, std::vector<float>>> entries;
    for (std::uint64_t i = 0; i < 700; ++i) {
      std::vector<float> v(dim);
      for (float& x : v) x = static_cast<float>(coarse(rng));
      // Gives 8 of the 700 vectors a NaN component (i = 13, 110, up to 692), so that the ranking
      // is also compared where scores have no plain order.
      if (with_nan && i % 97 == 13) v[2] = std::nanf("");
      // 7919 and 1000003 share no factor, so the 700 ids are distinct and no upsert replaces an
      // earlier entry. They also do not rise with i: 126 gives 997794, but 127 gives 1005713 -
      // 1000003 = 5710.
      const std::uint64_t id = i * 7919 % 1000003;  // ids unrelated to positions
      entries.emplace_back(id, v);
      ASSERT_TRUE(run(idx.upsert(id, v)));
    }
    for (int t = 0; t < 5; ++t) {
      std::vector<float> q(dim);
      for (float& x : q) x = static_cast<float>(coarse(rng));
      // 699 leaves out just one of the 700 entries, and 1000 asks for more than there are.
      for (std::size_t k : {1u, 10u, 699u, 1000u}) {
        auto got = search(idx, q, k);
        auto want = reference(entries, q, k);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].id, want[i].id) << "k " << k << " rank " << i << (with_nan ? " (NaN)" : "");
          EXPECT_EQ(bits(got[i].score), bits(want[i].score));
        }
      }
    }
  }
}

TEST(InMemoryAnnIndex, ConcurrentUpsertsOfOneIdLeaveOneEntry) {
  InMemoryAnnIndex idx(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&idx, t] {
      for (int i = 0; i < 500; ++i) {
        // Every thread writes ids 0 to 49 ten times, so 2000 upserts compete for 50 entries. If
        // finding an id and inserting it were not one step under concurrency, two threads could
        // both add it and the final size would exceed 50.
        ASSERT_TRUE(idx.upsert_now(static_cast<std::uint64_t>(i % 50), std::vector<float>{1.0f * t, 1.0f}));
        ASSERT_TRUE(idx.search_now(std::vector<float>{1, 0}, 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(idx.size(), 50u);
}

}  // namespace
}  // namespace kelvo::embed
