#pragma once
// The blocked dot-product kernel, written once with GCC vector extensions
// (score_kernel_body.hpp) and compiled once per instruction set (score_generic.cpp,
// score_avx2.cpp, score_avx512.cpp), each with -ffp-contract=off so that no product is fused
// into its sum.
//
// Layout of a block: kLanes vectors interleaved by component, block[d * kLanes + lane]. The
// kernel walks the components in index order and keeps one running sum per lane, so SIMD
// runs across vectors, never across the components of one vector: every vector's dot
// product is the same sequence of rounded additions as the scalar loop in similarity.cpp,
// and the scores are bit-identical to cosine_similarity.
#include <cmath>
#include <cstddef>

namespace kelvo::embed::detail {

inline constexpr std::size_t kLanes = 64;

// Cosine scores of `query` (length dim, Euclidean norm query_norm > 0) against `blocks`
// consecutive blocks whose per-lane norms are `norms` (blocks × kLanes floats); writes
// blocks × kLanes scores to `out`. A lane whose norm is 0 scores 0.0.
using ScoreBlocksFn = void (*)(const float* data, const float* norms, std::size_t blocks, std::size_t dim,
                               const float* query, float query_norm, float* out);

void score_blocks_generic(const float* data, const float* norms, std::size_t blocks, std::size_t dim,
                          const float* query, float query_norm, float* out);
void score_blocks_avx2(const float* data, const float* norms, std::size_t blocks, std::size_t dim,
                       const float* query, float query_norm, float* out);
void score_blocks_avx512(const float* data, const float* norms, std::size_t blocks, std::size_t dim,
                         const float* query, float query_norm, float* out);

// The best kernel this CPU runs, chosen once.
ScoreBlocksFn best_score_kernel() noexcept;
// Name of that kernel ("avx512", "avx2" or "generic"), for benchmarks and logs.
const char* best_score_kernel_name() noexcept;
// Whether the CPU can run the kernel of that name.
bool cpu_supports_kernel(const char* name) noexcept;

}  // namespace kelvo::embed::detail
