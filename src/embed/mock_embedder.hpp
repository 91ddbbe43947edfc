#pragma once
// A deterministic embedder for tests and smoke runs: the same text gives the same unit
// vector in every process, the empty text gives dim() zeros.
//
// Each byte of the text's UTF-8 encoding advances a 64-bit FNV-1a state h; byte i adds the
// upper 32 bits of h, read as a signed integer and divided by 2^31, to component i mod dim.
// The vector is then divided by its Euclidean length when that is not zero.
#include <cstddef>
#include <memory>

#include "embed/embedder.hpp"

namespace kelvo::embed {

class MockEmbedder final : public Embedder {
 public:
  // Refuses dim 0, where no component could take a byte's share: Internal "mock embedder
  // dimension must be at least 1".
  static Result<std::shared_ptr<MockEmbedder>> make(std::size_t dim);

  std::size_t dim() const override { return dim_; }
  Task<Result<Embedding>> embed(std::string text) override;

  // The same vector, computed synchronously.
  Embedding embed_now(std::string_view text) const;

 private:
  explicit MockEmbedder(std::size_t dim) : dim_(dim) {}
  std::size_t dim_;
};

}  // namespace kelvo::embed
