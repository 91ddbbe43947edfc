#pragma once
// Cuts each retrieved document down to the parts relevant to the query.
//
// A DocumentCompressor returns a shortened copy of a document, or nothing to drop it.
// ContextualCompressionRetriever passes each document of its base through it, one at a time,
// and keeps what comes back, in base order; a compressor failure ends the call.
//
// SentenceFilterCompressor: the query's terms are its BM25 tokens (lower-cased alphanumeric
// runs). The text is cut at every "." (the dots dropped, empty pieces kept as pieces); a
// piece stays when its lower-cased form contains any term as a substring ("cat" keeps a
// piece with "Cats" or "concatenate"). The kept pieces, in order and in their own case, are
// joined with "." and trimmed of White_Space; nothing kept drops the document. Id, metadata
// and score are unchanged.
#include <memory>
#include <optional>

#include "retriever/retriever.hpp"

namespace kelvo::retriever {

class DocumentCompressor {
 public:
  virtual ~DocumentCompressor();
  virtual Task<Result<std::optional<Document>>> compress(std::string query, Document doc) = 0;
};
using DocumentCompressorPtr = std::shared_ptr<DocumentCompressor>;

class SentenceFilterCompressor final : public DocumentCompressor {
 public:
  static std::optional<Document> compress_now(std::string_view query, Document doc);
  // Never fails.
  Task<Result<std::optional<Document>>> compress(std::string query, Document doc) override;
};

class ContextualCompressionRetriever final : public Retriever {
 public:
  ContextualCompressionRetriever(RetrieverPtr base, DocumentCompressorPtr compressor);
  Task<Result<Documents>> retrieve(std::string query, callable::CallContext ctx) override;

 private:
  RetrieverPtr base_;
  DocumentCompressorPtr compressor_;
};

}  // namespace kelvo::retriever
