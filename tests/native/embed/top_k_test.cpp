#include "embed/top_k.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::embed {
namespace {

template <class Key>
std::vector<Ranked<Key>> pairs(const std::vector<Key>& keys) {
  std::vector<Ranked<Key>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], i});
  return out;
}

template <class Key>
std::vector<Ranked<Key>> top_of(const std::vector<Key>& keys, std::size_t k) {
  TopK<Key> top(k);
  for (std::size_t i = 0; i < keys.size(); ++i) top.push(keys[i], i);
  EXPECT_FALSE(top.saw_nan());
  return std::move(top).take();
}

TEST(TopK, AgreesWithTheStableRankingOnTiesAndEveryK) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> few(0, 5);  // heavy ties
  for (int round = 0; round < 50; ++round) {
    std::vector<float> keys(1 + round * 7);
    for (float& k : keys) k = static_cast<float>(few(rng)) / 2.0f;
    if (round % 3 == 0) keys[0] = -0.0f;  // -0.0 and 0.0 tie
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, keys.size() / 2, keys.size(),
                          keys.size() + 5}) {
      EXPECT_EQ(top_of(keys, k), rank_stable(pairs(keys), k)) << "round " << round << " k " << k;
    }
  }
}

TEST(TopK, IntegerKeysRankNewestFirstWithTiesInOrder) {
  std::vector<std::int64_t> times = {5, 9, 9, -3, 9};
  auto got = top_of(times, 3);
  std::vector<Ranked<std::int64_t>> want = {{9, 1}, {9, 2}, {9, 4}};
  EXPECT_EQ(got, want);
}

TEST(TopK, AdmitsExactlyWhatAPushWouldKeep) {
  // Skipping the keys admits() refuses must leave the same selection as pushing them all.
  std::mt19937 rng(3);
  for (std::size_t k : {0, 1, 3, 10}) {
    TopK<float> all(k), filtered(k);
    for (std::size_t i = 0; i < 200; ++i) {
      const float key = static_cast<float>(rng() % 20);
      all.push(key, i);
      if (filtered.admits(key)) filtered.push(key, i);
    }
    EXPECT_EQ(std::move(all).take(), std::move(filtered).take()) << k;
  }
  TopK<float> one(1);
  one.push(2.0f, 0);
  EXPECT_FALSE(one.admits(2.0f));  // an equal key at a later position ranks after the kept one
  EXPECT_TRUE(one.admits(2.5f));
}

TEST(TopK, ReportsNanSoTheCallerCanRankEverything) {
  TopK<float> top(2);
  top.push(0.5f, 0);
  top.push(std::nanf(""), 1);
  EXPECT_TRUE(top.saw_nan());
  // The stable ranking leaves a NaN where the merge sort puts it; it never drops entries.
  auto all = rank_stable(pairs<float>({0.5f, std::nanf(""), 0.9f}), 3);
  ASSERT_EQ(all.size(), 3u);
}

}  // namespace
}  // namespace kelvo::embed
