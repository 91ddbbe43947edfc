/*
 * Implements the response caches: an exact-match map whose hash uses random keys drawn once per
 * process, and a list searched in order. Both copy a turn out under a shared lock, so callers hold
 * no reference into the container.
 */
#include "cache/llm_cache.hpp"

#include <mutex>
#include <random>

#include "core/hash.hpp"

namespace kelvo::cache {
namespace {

struct HashKeys {
  std::uint64_t k0, k1;
};

const HashKeys& process_keys() {
  static const HashKeys keys = [] {
    std::random_device rd;
    // Two draws make one word: one fills the high half, the other the low, so 1 and 2 give
    // 0x0000000100000002.
    auto word = [&rd] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return HashKeys{word(), word()};
  }();
  return keys;
}

}  // namespace

LlmCache::~LlmCache() = default;

std::size_t InMemoryLlmCache::KeyHash::operator()(const CacheKey& key) const noexcept {
  const HashKeys& k = process_keys();
  hash::SipHasher13 h(k.k0, k.k1);
  // The length goes first to mark where the variable-length model ends.
  h.write_u64(key.model.size());
  h.write(key.model);
  h.write_u64(key.messages_hash);
  h.write_u64(key.sampling_hash);
  return static_cast<std::size_t>(h.finish());
}

std::optional<CachedTurn> InMemoryLlmCache::get_now(const CacheKey& key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void InMemoryLlmCache::put_now(CacheKey key, CachedTurn turn) {
  {
    std::unique_lock lock(mutex_);
    // When the key is present, try_emplace leaves its arguments unmoved, so turn can still be
    // swapped in. The old turn then sits in the parameter and is destroyed after the lock is
    // released.
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(turn));
    if (!inserted) std::swap(it->second, turn);
  }
}

Task<Result<std::optional<CachedTurn>>> InMemoryLlmCache::get(CacheKey key) { co_return get_now(key); }

Task<Result<void>> InMemoryLlmCache::put(CacheKey key, CachedTurn turn) {
  put_now(std::move(key), std::move(turn));
  co_return Result<void>();
}

Task<Result<std::optional<CachedTurn>>> SemanticLlmCache::get(CacheKey key) {
  std::optional<CachedTurn> found;
  {
    std::shared_lock lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.key == key) {
        found = e.turn;
        break;
      }
    }
  }
  co_return found;
}

Task<Result<void>> SemanticLlmCache::put(CacheKey, CachedTurn) {
  co_return AgentError::internal("SemanticLlmCache: use put_with_text() so the prompt text can be embedded");
}

}  // namespace kelvo::cache
