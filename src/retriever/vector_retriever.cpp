/*
 * Retrieves by embeddings in two ways: a search in a store, and a filter over another retriever's
 * results. Both embed the query first and end at the first error. The store's items become
 * documents in the order and with the scores the store gave. The filter embeds each candidate's
 * text in turn and replaces its score by the similarity, but leaves the base order as it was, so
 * its output need not be sorted by the new scores.
 */
#include "retriever/vector_retriever.hpp"

#include "embed/similarity.hpp"

namespace kelvo::retriever {

VectorRetriever::VectorRetriever(memory::LongStorePtr store, embed::EmbedderPtr embedder, memory::Namespace ns,
                                 std::uint64_t top_k)
    : store_(std::move(store)), embedder_(std::move(embedder)), namespace_(std::move(ns)), top_k_(top_k) {}

// An item without a string under "text" still becomes a document, with empty text.
std::string text_of_value(const json::Value& value) {
  if (!value.is_object()) return {};
  auto it = value.find("text");
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Task<Result<Documents>> VectorRetriever::retrieve(std::string query, callable::CallContext) {
  auto embedding = embedder_->embed(std::move(query));
  Result<embed::Embedding> vector = co_await std::move(embedding);
  if (!vector) co_return vector.error();
  auto search = store_->search(namespace_, top_k_, std::move(*vector));
  Result<std::vector<memory::StoreItem>> items = co_await std::move(search);
  if (!items) co_return items.error();
  Documents out;
  out.reserve(items->size());
  for (memory::StoreItem& item : *items) {
    // The text is taken out before item.value is moved into the document; afterwards the value
    // could no longer be relied on.
    std::string text = text_of_value(item.value);
    out.emplace_back(std::move(item.key), std::move(text), std::move(item.value), item.score);
  }
  co_return out;
}

EmbeddingsFilter::EmbeddingsFilter(RetrieverPtr base, embed::EmbedderPtr embedder, float threshold)
    : base_(std::move(base)), embedder_(std::move(embedder)), threshold_(threshold) {}

Task<Result<Documents>> EmbeddingsFilter::retrieve(std::string query, callable::CallContext ctx) {
  // The query is copied here because the base still needs it below.
  auto embedding = embedder_->embed(query);
  Result<embed::Embedding> q = co_await std::move(embedding);
  if (!q) co_return q.error();
  auto candidates = base_->retrieve(std::move(query), std::move(ctx));
  Result<Documents> docs = co_await std::move(candidates);
  if (!docs) co_return docs.error();
  Documents kept;
  for (Document& doc : *docs) {
    // One embedding call per candidate, awaited before the next begins; a failure discards the
    // documents kept so far.
    auto one = embedder_->embed(doc.text);
    Result<embed::Embedding> v = co_await std::move(one);
    if (!v) co_return v.error();
    // cosine_similarity is 0.0 for vectors of different lengths and for zero norms.
    const float similarity = embed::cosine_similarity(*q, *v);
    // The bound is inclusive. With a threshold of 0.0 or less, a text whose vector has zero norm
    // is kept too, while a NaN similarity fails the test and drops the document.
    if (similarity >= threshold_) {
      doc.score = similarity;
      kept.push_back(std::move(doc));
    }
  }
  co_return kept;
}

}  // namespace kelvo::retriever
