/*
 * Turns a document into chunks of neighbouring sentences: the text is cut at full stops, the
 * sentences are embedded in one batch, and a walk over adjacent vectors decides at each sentence
 * whether the open chunk grows or closes. split_async does this work, and split only drives it to
 * the end from a blocking thread. Chunk texts are rebuilt from trimmed sentences, so they are not
 * exact spans of the source.
 */
#include "ingest/semantic_splitter.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "embed/similarity.hpp"
#include "runtime/block_on.hpp"

namespace kelvo::ingest {
namespace {

// A full stop inside a number cuts too: "Pi is 3.14." gives "Pi is 3" and "14", and the empty
// piece after the last stop is dropped.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    std::string_view s = text::trim(text.substr(start, end - start));
    if (!s.empty()) out.emplace_back(s);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Task<Result<Documents>> SemanticSplitter::split_async(Document doc) const {
  std::vector<std::string> sentences = sentences_of(doc.text);
  if (sentences.size() < 2) co_return Documents{std::move(doc)};
  const std::size_t n = sentences.size();
  auto batch = embedder_->embed_batch(sentences);
  Result<std::vector<embed::Embedding>> vectors = co_await std::move(batch);
  if (!vectors) co_return vectors.error();
  // The merge loop indexes vectors up to n - 1, so a short batch must end here; surplus vectors
  // are ignored.
  if (vectors->size() < n) {
    co_return AgentError::internal(
        fmt::format("semantic splitter: the embedder gave {} vectors for {} sentences", vectors->size(), n));
  }
  std::vector<std::string> chunks;
  std::string cur = std::move(sentences[0]);
  for (std::size_t i = 1; i < n; ++i) {
    const embed::Embedding& a = (*vectors)[i - 1];
    const embed::Embedding& b = (*vectors)[i];
    // An empty previous vector counts as similarity 0. Size is tested before appending, so a chunk
    // can overshoot: with a limit of 10, a 9-byte chunk still takes a similar 50-byte sentence and
    // ends at 61 bytes.
    const float sim = a.empty() ? 0.0f : embed::cosine_similarity(a, b);
    // A NaN similarity fails this comparison and so never closes a chunk by itself.
    if (cur.size() >= max_chunk_chars_ || sim < threshold_) {
      chunks.push_back(std::move(cur));
      cur = std::move(sentences[i]);
    } else {
      cur.append(". ").append(sentences[i]);
    }
  }
  if (!cur.empty()) chunks.push_back(std::move(cur));
  co_return make_chunks(doc, "#sem", std::move(chunks));
}

Result<Documents> SemanticSplitter::split(const Document& doc) const {
  if (runtime::Runtime::current() != nullptr) {
    return AgentError::internal(
        "semantic splitter: cannot wait for the embedder on a runtime thread; use the asynchronous split");
  }
  auto joined = runtime::block_on(runtime_(), split_async(doc));
  if (!joined) return AgentError::internal(fmt::format("semantic splitter: {}", joined.error().to_string()));
  return std::move(*joined);
}

}  // namespace kelvo::ingest
