#pragma once
// Embedding caches: vectors kept under a text key, and an embedder that consults one.
//
//   auto cache = std::make_shared<ingest::InMemoryKvCache>();
//   auto cached = std::make_shared<ingest::CachedEmbedder>(inner, cache, "model-a");
//   co_await cached->embed("hello");   // embeds and stores
//   co_await cached->embed("hello");   // served from the cache
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "embed/embedder.hpp"
#include "runtime/task.hpp"

namespace kelvo::ingest {

class KvCache {
 public:
  virtual ~KvCache();
  virtual Task<Result<std::optional<embed::Embedding>>> get(std::string key) = 0;
  virtual Task<Result<void>> put(std::string key, embed::Embedding value) = 0;
};

using KvCachePtr = std::shared_ptr<KvCache>;

// One map behind a reader-writer lock, taken for one operation; no limit, no eviction.
// Never fails and never suspends.
class InMemoryKvCache final : public KvCache {
 public:
  Task<Result<std::optional<embed::Embedding>>> get(std::string key) override;
  Task<Result<void>> put(std::string key, embed::Embedding value) override;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, embed::Embedding> map_;
};

// "{model_id}:{hash:016x}", the hash SipHash-1-3 (zero key) over the model id, one 0xFF byte,
// the text and one 0xFF byte: the same key in every process.
std::string embedding_cache_key(std::string_view model_id, std::string_view text);

// Looks each text up under its key and embeds (then stores) only on a miss. A failure of the
// lookup, of the inner embedder or of the store fails the call. embed_batch is the
// interface's one-by-one default, so every text is looked up and stored on its own.
//
// A cached vector of another length than the inner embedder's dimension is a miss: caches
// are shared, and two embedders of different dimensions under one model id (the default
// one, say) would otherwise be served each other's vectors. The dimension is read once, when
// the embedder is built (dim() of an embedder backed by Python calls into Python, which must
// not happen on the threads embed() runs on); an inner embedder that knows no dimension
// (dim() 0) has its hits taken as they are.
class CachedEmbedder final : public embed::Embedder {
 public:
  CachedEmbedder(embed::EmbedderPtr inner, KvCachePtr cache, std::string model_id)
      : inner_(std::move(inner)), cache_(std::move(cache)), model_id_(std::move(model_id)),
        expected_len_(inner_->dim()) {}

  std::size_t dim() const override { return inner_->dim(); }
  Task<Result<embed::Embedding>> embed(std::string text) override;

 private:
  embed::EmbedderPtr inner_;
  KvCachePtr cache_;
  std::string model_id_;
  std::size_t expected_len_;  // 0: not known, every hit is taken
};

}  // namespace kelvo::ingest
