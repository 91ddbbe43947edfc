#pragma once
// Language-model response caches: what a model answered for a request, found again by the
// request's key so that an identical request needs no model call.
//
// The caller computes the key (the model name and its own hashes of the messages and of
// the sampling settings); a cache never hashes requests itself. Implementations are held
// by std::shared_ptr and shared between threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/usage.hpp"
#include "embed/embedder.hpp"
#include "runtime/task.hpp"

namespace kelvo::cache {

// Equal when all three fields are (the model byte for byte).
struct CacheKey {
  std::string model;
  std::uint64_t messages_hash = 0;
  std::uint64_t sampling_hash = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CachedTurn {
  std::string text;
  // All zero when the creator gave none.
  TokenUsage usage;
  std::optional<FinishReason> finish_reason;

  friend bool operator==(const CachedTurn&, const CachedTurn&) = default;
};

class LlmCache {
 public:
  virtual ~LlmCache();
  virtual Task<Result<std::optional<CachedTurn>>> get(CacheKey key) = 0;
  virtual Task<Result<void>> put(CacheKey key, CachedTurn turn) = 0;
};

using LlmCachePtr = std::shared_ptr<LlmCache>;

// An exact-match map with no size limit, eviction or expiry. put on a present key replaces
// its turn. Keys are hashed whole with a per-process randomly keyed hash. Never fails; one
// reader-writer lock, never held across a suspension.
class InMemoryLlmCache final : public LlmCache {
 public:
  Task<Result<std::optional<CachedTurn>>> get(CacheKey key) override;
  Task<Result<void>> put(CacheKey key, CachedTurn turn) override;

  std::optional<CachedTurn> get_now(const CacheKey& key) const;
  void put_now(CacheKey key, CachedTurn turn);

 private:
  struct KeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<CacheKey, CachedTurn, KeyHash> map_;
};

// A cache that holds an embedder and a similarity threshold for matching by prompt text.
// Its plain put is refused with the Internal error "SemanticLlmCache: use put_with_text()
// so the prompt text can be embedded": a response can only be matched by prompt if the
// prompt is stored with it. get finds an entry by exact key, in insertion order, and never
// embeds. This build has no write path that records a prompt, so the entry list stays
// empty; the embedder and threshold are kept for it.
class SemanticLlmCache final : public LlmCache {
 public:
  SemanticLlmCache(embed::EmbedderPtr embedder, float threshold)
      : embedder_(std::move(embedder)), threshold_(threshold) {}

  Task<Result<std::optional<CachedTurn>>> get(CacheKey key) override;
  Task<Result<void>> put(CacheKey key, CachedTurn turn) override;

  const embed::EmbedderPtr& embedder() const noexcept { return embedder_; }
  float threshold() const noexcept { return threshold_; }

 private:
  struct Entry {
    CacheKey key;
    CachedTurn turn;
    embed::Embedding prompt;
  };
  embed::EmbedderPtr embedder_;
  float threshold_;
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kelvo::cache
