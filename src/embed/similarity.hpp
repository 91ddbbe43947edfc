#pragma once
// Cosine similarity in 32-bit floats, the one definition every ranking of the tree uses:
// stores, the vector index, retrievers, example selectors and splitters.
//
//   cosine_similarity(a, b) = dot(a, b) / (sqrt(sum a_i²) × sqrt(sum b_i²))
//
// Every sum is taken in index order, one rounded product added at a time (no fused
// multiply-add, no reassociation), and the result is 0.0 when either sum of squares is
// exactly 0. A NaN or infinite component gives whatever those operations give (usually NaN);
// callers that rank say how they treat NaN.
//
// The blocked kernels behind VectorColumn (embed/vector_column.hpp) compute bit-identical
// scores; tests compare the two on every build.
#include <cstddef>
#include <span>

namespace kelvo::embed {

// Sum of v_i × v_i in index order.
float sum_of_squares(std::span<const float> v) noexcept;
// Sum of a_i × b_i in index order over the common length.
float dot(std::span<const float> a, std::span<const float> b) noexcept;
// 0.0 when the lengths differ, so a caller that mixes dimensions never reads past a vector.
float cosine_similarity(std::span<const float> a, std::span<const float> b) noexcept;
// The last step of cosine_similarity, from a dot product and the two Euclidean norms
// (the square roots of the sums of squares).
inline float cosine_from_parts(float dot_ab, float norm_a, float norm_b) noexcept {
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  return dot_ab / (norm_a * norm_b);
}

}  // namespace kelvo::embed
