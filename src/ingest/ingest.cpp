/*
 * Embeds chunks batch by batch and writes each one with its vector to the store. The pipeline
 * callable puts loading and splitting in front of that and passes each stage's output on by move.
 * The first error at any stage ends the run, and chunks already written stay in the store.
 */
#include "ingest/ingest.hpp"

#include <boost/asio/awaitable.hpp>

#include "callable/fn_callable.hpp"

namespace kelvo::ingest {
namespace {

// The metadata is moved out, so a chunk can be stored only once; ingest reaches this a single time
// per chunk on either of its paths. The id is left alone because write passes it to the same put.
json::Value stored_value(Document& chunk) {
  json::Value v = json::Value::object();
  v["metadata"] = std::move(chunk.metadata);
  v["text"] = chunk.text;
  return v;
}

Task<Result<void>> write(const memory::LongStorePtr& store, const memory::Namespace& ns, Document& chunk,
                         embed::Embedding vector) {
  auto put = store->put(ns, chunk.id, stored_value(chunk), std::move(vector));
  co_return co_await std::move(put);
}

}  // namespace

Task<Result<std::size_t>> ingest(memory::LongStorePtr store, memory::Namespace ns, embed::EmbedderPtr embedder,
                                 Documents chunks) {
  std::size_t count = 0;
  for (std::size_t begin = 0; begin < chunks.size(); begin += kEmbedBatch) {
    // 600 chunks give the ranges 0 to 256, 256 to 512 and 512 to 600, each end exclusive.
    const std::size_t end = std::min(begin + kEmbedBatch, chunks.size());
    std::vector<std::string> texts;
    texts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) texts.push_back(chunks[i].text);
    auto batch = embedder->embed_batch(std::move(texts));
    Result<std::vector<embed::Embedding>> vectors = co_await std::move(batch);
    // A batch with the wrong number of vectors cannot be paired with its chunks, so it takes the
    // one-by-one path like a failed one. No chunk of the batch has been written at that point.
    if (vectors && vectors->size() == end - begin) {
      for (std::size_t i = begin; i < end; ++i) {
        auto w = write(store, ns, chunks[i], std::move((*vectors)[i - begin]));
        Result<void> ok = co_await std::move(w);
        if (!ok) co_return ok.error();
        ++count;
      }
      continue;
    }
    // Some text of the batch could not be embedded: go one by one, so that what is written
    // and which error comes back are those of the chunk-by-chunk run.
    for (std::size_t i = begin; i < end; ++i) {
      auto one = embedder->embed(chunks[i].text);
      Result<embed::Embedding> v = co_await std::move(one);
      if (!v) co_return v.error();
      auto w = write(store, ns, chunks[i], std::move(*v));
      Result<void> ok = co_await std::move(w);
      if (!ok) co_return ok.error();
      ++count;
    }
  }
  co_return count;
}

namespace {

// Taking the shared pointer by value keeps the parts alive in the coroutine across every await,
// even if the callable is released meanwhile.
Task<Result<json::Value>> run_pipeline(std::shared_ptr<const PipelineParts> parts) {
  auto load = parts->loader->load();
  Result<Documents> docs = co_await std::move(load);
  if (!docs) co_return docs.error();
  auto split = apply_splitters(parts->splitters, std::move(*docs));
  Result<Documents> chunks = co_await std::move(split);
  if (!chunks) co_return chunks.error();
  auto write = ingest(parts->store, parts->ns, parts->embedder, std::move(*chunks));
  Result<std::size_t> n = co_await std::move(write);
  if (!n) co_return n.error();
  json::Value out = json::Value::object();
  out["chunks"] = static_cast<std::uint64_t>(*n);
  co_return out;
}

}  // namespace

callable::CallablePtr ingest_pipeline(PipelineParts parts) {
  auto shared = std::make_shared<const PipelineParts>(std::move(parts));
  return callable::make_fn_callable("ingest_pipeline", [shared](json::Value, callable::CallContext) {
    return run_pipeline(shared);
  });
}

}  // namespace kelvo::ingest
