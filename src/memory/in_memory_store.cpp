/*
 * Keeps memory items in one vector that only grows, behind a reader-writer lock, and lists the
 * newest of one exact namespace. The asynchronous put and list just call the _now forms, which do
 * the locking.
 */
#include "memory/in_memory_store.hpp"

#include <mutex>

#include "embed/top_k.hpp"

namespace kelvo::memory {

void InMemoryStore::put_now(MemoryItem item) {
  std::unique_lock lock(mutex_);
  items_.push_back(std::move(item));
}

std::vector<MemoryItem> InMemoryStore::list_now(const MemoryNamespace& ns, std::uint64_t limit) const {
  std::shared_lock lock(mutex_);
  // Compared before narrowing, so a huge limit is cut to the item count: 10 over 3 items gives 3.
  const std::size_t k = limit < items_.size() ? static_cast<std::size_t>(limit) : items_.size();
  const auto newest = embed::top_k_of<std::int64_t>(k, [&](auto&& emit) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].namespace_ == ns) emit(items_[i].timestamp_ms, i);
    }
  });
  std::vector<MemoryItem> out;
  for (const auto& r : newest) out.push_back(items_[r.pos]);
  return out;
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(mutex_);
  return items_.size();
}

Task<Result<void>> InMemoryStore::put(MemoryItem item) {
  put_now(std::move(item));
  co_return Result<void>();
}

Task<Result<std::vector<MemoryItem>>> InMemoryStore::list(MemoryNamespace ns, std::uint64_t limit) {
  co_return list_now(ns, limit);
}

}  // namespace kelvo::memory
