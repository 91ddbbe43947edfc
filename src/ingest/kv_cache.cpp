/*
 * Keeps embedding vectors under text keys and puts such a cache in front of another embedder. The
 * wrapper derives a key, asks the cache, and on a miss embeds, stores and returns the vector.
 */
#include "ingest/kv_cache.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/hash.hpp"

namespace kelvo::ingest {

KvCache::~KvCache() = default;

Task<Result<std::optional<embed::Embedding>>> InMemoryKvCache::get(std::string key) {
  std::optional<embed::Embedding> found;
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) found = it->second;
  }
  co_return found;
}

Task<Result<void>> InMemoryKvCache::put(std::string key, embed::Embedding value) {
  {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  co_return Result<void>();
}

std::size_t InMemoryKvCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

std::string embedding_cache_key(std::string_view model_id, std::string_view text) {
  hash::SipHasher13 h;
  h.write(model_id);
  // 0xFF does not occur in valid UTF-8, so it marks where the model id ends: "ab" with "c" and "a"
  // with "bc" hash different bytes.
  h.write_u8(0xFF);
  h.write(text);
  h.write_u8(0xFF);
  return fmt::format("{}:{:016x}", model_id, h.finish());
}

Task<Result<embed::Embedding>> CachedEmbedder::embed(std::string text) {
  // The key is built first because a miss moves `text` into the inner embedder.
  std::string key = embedding_cache_key(model_id_, text);
  auto lookup = cache_->get(key);
  Result<std::optional<embed::Embedding>> hit = co_await std::move(lookup);
  if (!hit) co_return hit.error();
  if (*hit && (expected_len_ == 0 || (*hit)->size() == expected_len_)) co_return std::move(**hit);
  auto embedding = inner_->embed(std::move(text));
  Result<embed::Embedding> v = co_await std::move(embedding);
  if (!v) co_return v.error();
  // The vector is copied into the cache, as it is still to be returned.
  auto store = cache_->put(std::move(key), *v);
  Result<void> stored = co_await std::move(store);
  if (!stored) co_return stored.error();
  co_return std::move(*v);
}

}  // namespace kelvo::ingest
