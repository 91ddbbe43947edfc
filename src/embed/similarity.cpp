/*
 * Computes dot products and norms with plain scalar loops, whose order of additions fixes the
 * exact result.
 */
#include "embed/similarity.hpp"

#include <cmath>

namespace kelvo::embed {

float sum_of_squares(std::span<const float> v) noexcept {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

float dot(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) noexcept {
  // Checked first because dot would quietly cut the longer vector to the common length.
  if (a.size() != b.size()) return 0.0f;
  return cosine_from_parts(dot(a, b), std::sqrt(sum_of_squares(a)), std::sqrt(sum_of_squares(b)));
}

}  // namespace kelvo::embed
