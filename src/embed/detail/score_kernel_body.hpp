#pragma once
// The body of the scoring kernel, included once by each per-ISA file after it defines
// KELVO_VEC_FLOATS; score_kernel.hpp gives the layout and why the scores are exact.
#include "embed/detail/score_kernel.hpp"

namespace kelvo::embed::detail {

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

}  // namespace kelvo::embed::detail

// Defines one entry point of score_kernel.hpp over the body above.
#define KELVO_DEFINE_SCORE_KERNEL(name)                                                                  \
  void kelvo::embed::detail::name(const float* data, const float* norms, std::size_t blocks, std::size_t dim, \
                                  const float* query, float query_norm, float* out) {                    \
    score_blocks_body(data, norms, blocks, dim, query, query_norm, out);                                \
  }
