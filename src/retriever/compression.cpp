/*
 * Shortens or drops retrieved documents one at a time. The retriever awaits its base, then hands
 * every document with the query to the compressor, where an empty optional means drop. The
 * sentence filter does its work in a synchronous static function that its coroutine only wraps, so
 * the result is also available without a Task.
 */
#include "retriever/compression.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "retriever/bm25.hpp"

namespace kelvo::retriever {

DocumentCompressor::~DocumentCompressor() = default;

std::optional<Document> SentenceFilterCompressor::compress_now(std::string_view query, Document doc) {
  std::vector<std::string> terms = bm25_tokenize(query);
  // Sorting brings equal terms together, which unique needs to remove repeats; the order itself
  // does not affect the any_of below.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return std::nullopt;

  std::string joined;
  bool kept_any = false;
  const std::string_view body = doc.text;
  std::size_t start = 0;
  // The exit test stands after the piece is handled, because the last piece has no dot behind it.
  // For the term "cat", "A cat. A dog. Cats nap." yields "A cat. Cats nap": the final dot is lost,
  // as the empty piece after it is not kept.
  while (true) {
    const std::size_t dot = body.find('.', start);
    const std::string_view piece = body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const std::string lowered = text::to_lower(piece);
    const bool relevant =
        std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
    if (relevant) {
      if (kept_any) joined += '.';
      joined += piece;
      kept_any = true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!kept_any) return std::nullopt;
  // body is a view into doc.text, so the text may be replaced only once the loop has finished
  // reading.
  doc.text = std::string(text::trim(joined));
  return doc;
}

Task<Result<std::optional<Document>>> SentenceFilterCompressor::compress(std::string query, Document doc) {
  co_return compress_now(query, std::move(doc));
}

ContextualCompressionRetriever::ContextualCompressionRetriever(RetrieverPtr base, DocumentCompressorPtr compressor)
    : base_(std::move(base)), compressor_(std::move(compressor)) {}

Task<Result<Documents>> ContextualCompressionRetriever::retrieve(std::string query, callable::CallContext ctx) {
  // The query is copied, not moved, because each compress call below needs it again.
  auto call = base_->retrieve(query, std::move(ctx));
  Result<Documents> docs = co_await std::move(call);
  if (!docs) co_return docs.error();
  Documents kept;
  for (Document& doc : *docs) {
    auto one = compressor_->compress(query, std::move(doc));
    Result<std::optional<Document>> r = co_await std::move(one);
    if (!r) co_return r.error();
    if (*r) kept.push_back(std::move(**r));
  }
  co_return kept;
}

}  // namespace kelvo::retriever
