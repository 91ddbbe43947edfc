#pragma once
// Lexical retrieval: an in-memory BM25 index over a corpus that grows by add_document.
//
// Scores are BM25 with k1 = 1.5 and b = 0.75 in 32-bit floats. For a query (its tokens in
// order, repeats kept) and a document of dl tokens, with N documents in the corpus and avg
// the mean document length (never below 1.0):
//
//   score = sum over query tokens t with tf(t) > 0, in query order, of
//           idf(t) × (tf × 2.5) ÷ max(tf + 1.5 × (0.25 + (0.75 × dl) ÷ avg), 1e-6)
//   idf(t) = ln((N − df(t) + 0.5) ÷ (df(t) + 0.5) + 1)
//
// so a query word given twice counts twice, and every matching term adds a positive amount.
// Documents scoring 0 (sharing no token with the query) never come back; the rest come back
// best first, equal scores in corpus order, at most top_k, each a copy carrying its score.
//
// Each document is tokenized once, when it is added: the index keeps per-term postings with
// term frequencies and the document lengths, a retrieval scores only the documents that
// share a term with the query, and the best top_k are selected without sorting the rest.
// The sums are taken in the same order as the definition above, so the scores are
// bit-identical to it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "retriever/retriever.hpp"

namespace kelvo::retriever {

// The tokens of a text: lower-cased with the full Unicode mapping, then cut into the maximal
// runs of alphanumeric characters (Alphabetic, or numeric of any kind); everything else
// separates tokens and is dropped. "Hello, World-2" gives hello, world, 2.
std::vector<std::string> bm25_tokenize(std::string_view text);

class Bm25Retriever final : public Retriever {
 public:
  explicit Bm25Retriever(std::uint64_t top_k);
  ~Bm25Retriever() override;

  // Takes the index exclusively for the one insertion.
  void add_document(Document doc);

  // Never fails and never suspends; the context is not used.
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;
  // The same ranking, synchronously.
  Documents search(std::string_view query) const;

  std::uint64_t top_k() const noexcept { return top_k_; }
  std::size_t size() const;
  // The mean tokens per document; 0.0 while the corpus is empty.
  float average_length() const;

 private:
  class Index;
  std::shared_ptr<Index> index_;
  std::uint64_t top_k_;
};

}  // namespace kelvo::retriever
