#pragma once
// Memory stores: MemoryItem records kept per MemoryNamespace (an agent's, a team's or an
// organisation's), read back newest first.
//
// Memory strategies (memory/recency_strategy.hpp) read and write a store during a turn;
// organisation memory layers namespace rules over one. Implementations are held by
// std::shared_ptr and shared between threads; any number of calls may run at once.
// Arguments are taken by value because the returned Task is lazy.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/memory_item.hpp"
#include "runtime/task.hpp"

namespace kelvo::memory {

class MemoryStore {
 public:
  virtual ~MemoryStore();
  virtual Task<Result<void>> put(MemoryItem item) = 0;
  // At most `limit` items of the namespace, newest first as the store sees it. Stores
  // backed by outside code may answer more or other items; callers that must not see them
  // filter (memory/recency_strategy.hpp does).
  virtual Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace ns, std::uint64_t limit) = 0;
};

using MemoryStorePtr = std::shared_ptr<MemoryStore>;

}  // namespace kelvo::memory
