/*
 * Turns text into a repeatable vector by spreading a running hash over the components and scaling
 * the sum to unit length.
 */
#include "embed/mock_embedder.hpp"

#include <cmath>
#include <cstdint>

#include "core/hash.hpp"
#include "embed/similarity.hpp"

namespace kelvo::embed {

Result<std::shared_ptr<MockEmbedder>> MockEmbedder::make(std::size_t dim) {
  if (dim == 0) return AgentError::internal("mock embedder dimension must be at least 1");
  return std::shared_ptr<MockEmbedder>(new MockEmbedder(dim));
}

Embedding MockEmbedder::embed_now(std::string_view text) const {
  Embedding v(dim_, 0.0f);
  hash::Fnv1a64 h;
  for (std::size_t i = 0; i < text.size(); ++i) {
    h.update(static_cast<std::uint8_t>(text[i]));
    // The sign comes from the top bit: upper bits 0xC0000000 read as -1073741824 and add -0.5.
    const auto upper = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.value() >> 32));
    // Exact in double; one rounding to float, the same as dividing the rounded integer.
    v[i % dim_] += static_cast<float>(static_cast<double>(upper) / 2147483648.0);
  }
  const float ss = sum_of_squares(v);
  // Empty text leaves the sum at zero; skipping the division keeps the zeros from becoming NaN.
  if (ss > 0.0f) {
    const float len = std::sqrt(ss);
    for (float& x : v) x /= len;
  }
  return v;
}

Task<Result<Embedding>> MockEmbedder::embed(std::string text) { co_return embed_now(text); }

}  // namespace kelvo::embed
