#pragma once
// Ingestion: chunk documents embedded and written into a long store, and the pipeline
// callable that loads, splits and ingests in one call.
//
// Each chunk is written under (namespace, chunk id) with the value {"metadata", "text"} and
// its embedding; a later chunk with the same id replaces the earlier one.
#include <cstddef>
#include <vector>

#include "callable/callable.hpp"
#include "embed/embedder.hpp"
#include "ingest/loader.hpp"
#include "ingest/splitter.hpp"
#include "memory/long_store.hpp"

namespace kelvo::ingest {

// The chunks' texts are embedded in batches of this many (embed_batch), each batch before
// its chunks are written in order.
inline constexpr std::size_t kEmbedBatch = 256;

// Writes every chunk and answers how many were written. The result is the one a strictly
// chunk-by-chunk run gives: on a failure the chunks before the failing one are written and
// that chunk's error is returned (a failed batch is retried one chunk at a time to find it).
// An empty list makes no call.
Task<Result<std::size_t>> ingest(memory::LongStorePtr store, memory::Namespace ns, embed::EmbedderPtr embedder,
                                 Documents chunks);

struct PipelineParts {
  LoaderPtr loader;
  std::vector<SplitterPtr> splitters;
  embed::EmbedderPtr embedder;  // already wrapped in a CachedEmbedder when there is a cache
  memory::LongStorePtr store;
  memory::Namespace ns;
};

// Labelled "ingest_pipeline". Each call ignores its input and context, loads, runs the
// splitters in order, ingests the chunks and answers {"chunks": n}. A failure of the loader,
// a splitter or the ingestion is the call's failure.
callable::CallablePtr ingest_pipeline(PipelineParts parts);

}  // namespace kelvo::ingest
