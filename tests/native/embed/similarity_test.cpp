#include "embed/similarity.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embed/detail/score_kernel.hpp"
#include "embed/vector_column.hpp"
#include "support.hpp"

namespace kelvo::embed {
namespace {

using testing::bits;

struct CosineCase {
  const char* name;
  std::vector<float> a, b;
  float expected;
};

TEST(CosineSimilarity, DefinitionCases) {
  const float inf = std::numeric_limits<float>::infinity();
  const CosineCase cases[] = {
      {"identical", {3, 4}, {3, 4}, 1.0f},
      // Rounded, not ideal: sqrt(14)² is a little above 14.
      {"identical, rounded", {1, 2, 3}, {1, 2, 3}, 0.99999994f},
      {"orthogonal", {1, 0}, {0, 1}, 0.0f},
      {"opposite", {1, 0}, {-1, 0}, -1.0f},
      {"scaled", {3, 4}, {6, 8}, 1.0f},
      {"zero left", {0, 0}, {1, 1}, 0.0f},
      {"zero right", {1, 1}, {0, 0}, 0.0f},
      {"both empty", {}, {}, 0.0f},
      {"lengths differ", {1, 0, 0}, {1, 0}, 0.0f},
      // Each product is rounded before it is added: 1e20 squared overflows to infinity.
      {"overflowing norm", {1e20f, 0}, {1e20f, 0}, std::nanf("")},
      {"infinite component", {inf, 1}, {1, 1}, std::nanf("")},
  };
  for (const auto& c : cases) {
    float got = cosine_similarity(c.a, c.b);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(CosineSimilarity, SumsInIndexOrderWithoutFusedProducts) {
  // 1 + 1e-8 - 1 is 0 in float when summed left to right (a fused or reordered sum gives
  // 1e-8 or more), so dot = 0 exactly and the cosine is 0.
  std::vector<float> a = {1.0f, 1e-8f, -1.0f};
  std::vector<float> b = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(dot(a, b), 0.0f);
  EXPECT_EQ(cosine_similarity(a, b), 0.0f);
  // A product whose exact value needs more than 24 bits: (1 + 2^-12)^2 rounds to 1 + 2^-11
  // as a product, and adding -(1 + 2^-11) then gives exactly 0 only without fusion.
  const float x = 1.0f + 0x1p-12f;
  std::vector<float> p = {x, -(1.0f + 0x1p-11f)};
  std::vector<float> q = {x, 1.0f};
  EXPECT_EQ(dot(p, q), 0.0f);
}

// Vectors that exercise rounding, zeros, signed zeros, denormals, huge values and NaN.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dim, int flavour) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  switch (flavour % 8) {
    case 0: break;
    case 1: std::fill(v.begin(), v.end(), 0.0f); break;
    case 2: for (float& x : v) x *= 1e-40f; break;  // denormal components
    case 3: for (float& x : v) x *= 1e18f; break;   // sums of squares overflow
    case 4: if (dim) v[dim / 2] = std::nanf(""); break;
    case 5: if (dim) v[0] = std::numeric_limits<float>::infinity(); break;
    case 6: std::fill(v.begin(), v.end(), -0.0f); break;
    default: for (float& x : v) x = std::round(x * 4) / 4; break;  // many exact ties
  }
  return v;
}

// Lays the vectors out as whole blocks, the way VectorColumn stores them.
struct Blocks {
  std::vector<float> data, norms;
  std::size_t blocks;
};
Blocks lay_out(const std::vector<std::vector<float>>& vs, std::size_t dim) {
  const std::size_t L = detail::kLanes;
  Blocks b;
  b.blocks = (vs.size() + L - 1) / L;
  b.data.assign(b.blocks * dim * L, 0.0f);
  b.norms.assign(b.blocks * L, 0.0f);
  for (std::size_t i = 0; i < vs.size(); ++i) {
    const std::size_t blk = i / L, lane = i % L;
    for (std::size_t d = 0; d < dim; ++d) b.data[blk * dim * L + d * L + lane] = vs[i][d];
    b.norms[i] = std::sqrt(sum_of_squares(vs[i]));
  }
  return b;
}

TEST(ScoreKernels, EveryKernelMatchesTheScalarDefinitionBitForBit) {
  struct Kernel {
    const char* name;
    detail::ScoreBlocksFn fn;
  };
  const Kernel kernels[] = {{"generic", &detail::score_blocks_generic},
                            {"avx2", &detail::score_blocks_avx2},
                            {"avx512", &detail::score_blocks_avx512}};
  std::mt19937 rng(7);
  for (std::size_t dim : {1u, 3u, 17u, 64u, 384u}) {
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 150; ++i) vs.push_back(random_vector(rng, dim, i));
    Blocks b = lay_out(vs, dim);
    for (int qf = 0; qf < 8; ++qf) {
      std::vector<float> q = random_vector(rng, dim, qf == 1 ? 0 : qf);
      const float qn = std::sqrt(sum_of_squares(q));
      if (qn == 0.0f) continue;  // the kernels' contract; VectorColumn scores 0.0 itself
      for (const Kernel& k : kernels) {
        if (!detail::cpu_supports_kernel(k.name)) continue;
        std::vector<float> out(b.blocks * detail::kLanes, -7.0f);
        k.fn(b.data.data(), b.norms.data(), b.blocks, dim, q.data(), qn, out.data());
        for (std::size_t i = 0; i < vs.size(); ++i) {
          const float want = cosine_similarity(vs[i], q);
          // NaNs may differ in payload between scalar and vector division; both are NaN.
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(out[i])) << k.name << " dim " << dim << " vector " << i;
          } else {
            EXPECT_EQ(bits(out[i]), bits(want)) << k.name << " dim " << dim << " vector " << i << ": " << out[i]
                                               << " vs " << want;
          }
        }
      }
    }
  }
}

TEST(VectorColumn, StoresReadsReusesAndScoresAcrossChunks) {
  const std::size_t dim = 5;
  VectorColumn col(dim);
  std::mt19937 rng(3);
  std::vector<std::vector<float>> vs;
  // Enough vectors for several chunks of growing size.
  for (int i = 0; i < 1000; ++i) {
    vs.push_back(random_vector(rng, dim, i % 3 == 1 ? 0 : i));
    EXPECT_EQ(col.acquire(vs.back()), static_cast<std::size_t>(i));
  }
  for (std::size_t i : {0u, 63u, 64u, 999u}) EXPECT_EQ(col.read(i), vs[i]);

  col.release(64);
  EXPECT_EQ(col.live_count(), 999u);
  EXPECT_EQ(col.read(64), std::vector<float>(dim, 0.0f));
  std::vector<float> replacement = {1, 2, 3, 4, 5};
  EXPECT_EQ(col.acquire(replacement), 64u);  // the freed slot comes back first
  vs[64] = replacement;
  col.assign(999, std::vector<float>{5, 4, 3, 2, 1});
  vs[999] = {5, 4, 3, 2, 1};

  std::vector<float> q = {0.5f, -1, 2, 0, 1};
  std::vector<float> seen(col.slot_count(), -9.0f);
  std::size_t next = 0;
  col.score(q, [&](std::size_t first, const float* scores, std::size_t n) {
    EXPECT_EQ(first, next);  // runs are consecutive and in slot order
    for (std::size_t i = 0; i < n; ++i) seen[first + i] = scores[i];
    next = first + n;
  });
  EXPECT_EQ(next, col.slot_count());
  for (std::size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(bits(seen[i]), bits(cosine_similarity(vs[i], q))) << i;
}

TEST(VectorColumn, ZeroQueryAndZeroDimensionScoreZero) {
  VectorColumn col(3);
  col.acquire(std::vector<float>{1, 2, 3});
  col.acquire(std::vector<float>{std::nanf(""), 0, 0});
  std::vector<float> seen;
  col.score(std::vector<float>{0, 0, 0}, [&](std::size_t, const float* s, std::size_t n) { seen.assign(s, s + n); });
  EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.0f}));

  VectorColumn empty_dim(0);
  empty_dim.acquire({});
  seen.clear();
  empty_dim.score({}, [&](std::size_t, const float* s, std::size_t n) { seen.assign(s, s + n); });
  EXPECT_EQ(seen, (std::vector<float>{0.0f}));
}

}  // namespace
}  // namespace kelvo::embed
