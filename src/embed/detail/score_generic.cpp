#define KELVO_SCORE_KERNEL_BODY
#define KELVO_VEC_FLOATS 4
#include "embed/detail/score_kernel.hpp"

namespace kelvo::embed::detail {

void score_blocks_generic(const float* data, const float* norms, std::size_t blocks, std::size_t dim,
                          const float* query, float query_norm, float* out) {
  score_blocks_body(data, norms, blocks, dim, query, query_norm, out);
}

}  // namespace kelvo::embed::detail
