#pragma once
// Retrieval by embedding: VectorRetriever asks a long store for the entries nearest to the
// query's embedding; EmbeddingsFilter keeps the documents of another retriever whose text is
// close enough to the query.
//
// VectorRetriever turns each store item into a document: id = the item's key, text = the
// value's member "text" when the value is an object and that member a string (else empty),
// metadata = the whole value, score = the item's score, in the store's order (ingested
// chunks {"text", "metadata"} thus keep both members as metadata).
//
// EmbeddingsFilter embeds the query, then each candidate of its base in turn, and keeps the
// candidates whose cosine similarity to the query is at least the threshold (vectors of
// different or zero length score 0.0; NaN is never kept), each carrying its similarity, in
// base order. Any failure of the embedder, store or base ends the call with that failure.
#include <cstdint>
#include <memory>

#include "embed/embedder.hpp"
#include "memory/long_store.hpp"
#include "retriever/retriever.hpp"

namespace kelvo::retriever {

class VectorRetriever final : public Retriever {
 public:
  VectorRetriever(memory::LongStorePtr store, embed::EmbedderPtr embedder, memory::Namespace ns, std::uint64_t top_k);
  // The context is not used.
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  memory::LongStorePtr store_;
  embed::EmbedderPtr embedder_;
  memory::Namespace namespace_;
  std::uint64_t top_k_;
};

// The document text a store value carries.
std::string text_of_value(const json::Value& value);

class EmbeddingsFilter final : public Retriever {
 public:
  EmbeddingsFilter(RetrieverPtr base, embed::EmbedderPtr embedder, float threshold);
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  RetrieverPtr base_;
  embed::EmbedderPtr embedder_;
  float threshold_;
};

}  // namespace kelvo::retriever
