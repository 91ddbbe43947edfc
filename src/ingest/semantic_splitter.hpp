#pragma once
// Groups neighbouring sentences whose embeddings are alike, so that each chunk keeps to one
// topic, under a soft size limit.
//
// Sentences are the pieces between full stops, trimmed, empty ones dropped. Fewer than two:
// the document itself comes back unchanged (its own id and score). Otherwise all sentences are
// embedded in one embed_batch call; a chunk grows by ". " + the next sentence while the cosine
// similarity of that sentence and the one before it is at least `threshold` and the chunk is
// still shorter than max_chunk_chars bytes. Ids "{id}#sem{k}".
//
// An embedder failure, or a batch with fewer vectors than sentences, fails the split.
//
// split_async awaits the embedder; the synchronous split blocks its calling thread on the
// runtime `blocking_runtime()` answers (asked only then, so a runtime made on first use is not
// made for a splitter that never blocks) and is refused on a thread that drives a runtime,
// where blocking could starve the very work it waits for.
#include <cstddef>
#include <memory>

#include "embed/embedder.hpp"
#include "ingest/splitter.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::ingest {

class SemanticSplitter final : public Splitter {
 public:
  using RuntimeSource = runtime::Runtime& (*)();

  SemanticSplitter(embed::EmbedderPtr embedder, float threshold, std::size_t max_chunk_chars,
                   RuntimeSource blocking_runtime)
      : embedder_(std::move(embedder)),
        threshold_(threshold),
        max_chunk_chars_(max_chunk_chars),
        runtime_(blocking_runtime) {}

  Result<Documents> split(const Document& doc) const override;
  Task<Result<Documents>> split_async(Document doc) const override;
  bool waits() const noexcept override { return true; }

 private:
  embed::EmbedderPtr embedder_;
  float threshold_;
  std::size_t max_chunk_chars_;
  RuntimeSource runtime_;
};

}  // namespace kelvo::ingest
