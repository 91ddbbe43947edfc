#pragma once
// The blocked dot-product kernel, written once with GCC vector extensions and compiled
// once per instruction set (score_generic.cpp, score_avx2.cpp, score_avx512.cpp), each with
// -ffp-contract=off so that no product is fused into its sum.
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

#if defined(KELVO_SCORE_KERNEL_BODY)
// Everything below is inlined into the per-ISA functions, so vector values never cross an
// ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
// KELVO_VEC_FLOATS is the register width of the including file's instruction set (16 for
// AVX-512, 8 for AVX2, 4 for SSE2); a block is scored in passes of kAccumulators registers,
// each an independent chain of additions, which hides the latency of the adds.
#ifndef KELVO_VEC_FLOATS
#error "define KELVO_VEC_FLOATS before including the kernel body"
#endif
inline constexpr std::size_t kVecFloats = KELVO_VEC_FLOATS;
inline constexpr std::size_t kAccumulators = kVecFloats == 4 ? 8 : kLanes / kVecFloats;
inline constexpr std::size_t kPassLanes = kAccumulators * kVecFloats;
static_assert(kLanes % kPassLanes == 0);
typedef float VecF __attribute__((vector_size(kVecFloats * sizeof(float))));

[[gnu::always_inline]] inline VecF load_vec(const float* p) {
  VecF v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store_vec(float* p, VecF v) { __builtin_memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline void score_blocks_body(const float* data, const float* norms, std::size_t blocks,
                                                     std::size_t dim, const float* query, float query_norm,
                                                     float* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* block = data + b * dim * kLanes;
    for (std::size_t pass = 0; pass < kLanes; pass += kPassLanes) {
      VecF acc[kAccumulators] = {};
      for (std::size_t d = 0; d < dim; ++d) {
        const float* row = block + d * kLanes + pass;
        const float q = query[d];
#pragma GCC unroll 16
        for (std::size_t a = 0; a < kAccumulators; ++a) acc[a] += load_vec(row + a * kVecFloats) * q;
      }
      const float* n = norms + b * kLanes + pass;
      float* o = out + b * kLanes + pass;
#pragma GCC unroll 16
      for (std::size_t a = 0; a < kAccumulators; ++a) {
        const VecF nv = load_vec(n + a * kVecFloats);
        const VecF s = acc[a] / (nv * query_norm);
        // A zero norm scores 0.0 whatever the division gave.
        store_vec(o + a * kVecFloats, nv != 0.0f ? s : VecF{});
      }
    }
  }
}
#endif

}  // namespace kelvo::embed::detail
