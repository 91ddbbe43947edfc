#pragma once
// Registered Python objects as a native embedder (embedder_from_factory, kind "embedder")
// and vector index (ann_index_from_factory, kind "ann_index"). Calls follow factory_call.hpp.
//
// Python methods called, with their positional arguments:
//   FactoryEmbedder  the attribute `dim` of the target itself (called when callable), read
//                    synchronously as a non-negative int, 0 on any failure; embed(str) ->
//                    sequence of numbers. embed_batch is the interface's sequential default:
//                    one embed call per text, a Python embed_batch is never used.
//   GuestAnnIndex    upsert(int, list of float) -> ignored; search(list of float, int) ->
//                    sequence of (id, score) tuples; len() -> int
// Vector lengths are not checked against anything.
#include <memory>

#include "embed/ann_index.hpp"
#include "embed/embedder.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class FactoryEmbedder final : public embed::Embedder {
 public:
  // Requires the GIL.
  explicit FactoryEmbedder(GuestTarget target);
  // Asks Python on every call (a thread that may not run Python waits for the guest pool).
  std::size_t dim() const override;
  Task<Result<embed::Embedding>> embed(std::string text) override;

 private:
  GuestTarget target_;
};

class GuestAnnIndex final : public embed::AnnIndex {
 public:
  // Requires the GIL.
  explicit GuestAnnIndex(GuestTarget target);
  Task<Result<void>> upsert(std::uint64_t id, embed::Embedding vector) override;
  Task<Result<std::vector<embed::AnnHit>>> search(embed::Embedding query, std::uint64_t top_k) override;
  Task<Result<std::uint64_t>> len() override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
