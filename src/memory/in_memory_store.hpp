#pragma once
// The in-memory MemoryStore: one list of items in insertion order, no index, no limit, no
// eviction. put appends (the same item twice is kept twice); list copies the items of
// exactly the given namespace (same scope, same id), newest timestamp first with equal
// timestamps in insertion order, at most `limit` of them. Neither fails.
//
// One reader-writer lock guards the list, taken for one operation and never across a
// suspension: the asynchronous operations complete on their first poll.
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "memory/store.hpp"

namespace kelvo::memory {

class InMemoryStore final : public MemoryStore {
 public:
  Task<Result<void>> put(MemoryItem item) override;
  Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace ns, std::uint64_t limit) override;

  void put_now(MemoryItem item);
  std::vector<MemoryItem> list_now(const MemoryNamespace& ns, std::uint64_t limit) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<MemoryItem> items_;
};

}  // namespace kelvo::memory
