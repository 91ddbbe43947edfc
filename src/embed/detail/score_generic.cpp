// Compiles the shared kernel body at four floats per register, which scores each 64-lane block in
// two passes of 32.
#define KELVO_VEC_FLOATS 4
#include "embed/detail/score_kernel_body.hpp"

KELVO_DEFINE_SCORE_KERNEL(score_blocks_generic)
