#pragma once
// Embedders: text in, a fixed-length vector of 32-bit floats out.
//
// Implementations are held by std::shared_ptr and shared between threads; every operation
// may be called from any worker thread and several calls may run at once. Arguments are
// taken by value because the returned Task is lazy: nothing the caller passes has to stay
// alive until it has been awaited.
//
//   std::shared_ptr<embed::Embedder> e = std::make_shared<embed::MockEmbedder>(384);
//   Result<embed::Embedding> v = co_await e->embed("hello");
//   Result<std::vector<embed::Embedding>> vs = co_await e->embed_batch({"a", "b"});
//
// Users: the long store's writers (ingestion), the vector retriever and embeddings filter,
// the semantic response cache, semantic splitters and example selectors.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::embed {

using Embedding = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder();

  // The vector length this embedder produces; answered at once and never fails (an
  // embedder that cannot tell answers 0).
  virtual std::size_t dim() const = 0;

  virtual Task<Result<Embedding>> embed(std::string text) = 0;

  // One vector per text, in the texts' order. The default embeds the texts one after
  // another, awaiting each before starting the next; the first failure ends the batch with
  // that failure and drops the vectors made so far. An empty list answers an empty list
  // without any call. Overrides must answer exactly one vector per text or fail.
  virtual Task<Result<std::vector<Embedding>>> embed_batch(std::vector<std::string> texts);
};

using EmbedderPtr = std::shared_ptr<Embedder>;

}  // namespace kelvo::embed
