#pragma once
// Class traits of the `memory` submodule shared with the submodules that take or hand out
// its stores (retriever, ingest, the guest adapters): handles over shared native stores and
// the long store's value classes.
#include <memory>
#include <string>

#include "strategy/interfaces.hpp"
#include "memory/long_store.hpp"
#include "memory/store.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

struct MemoryStoreHandle {
  memory::MemoryStorePtr store;
};
struct LongStoreHandle {
  memory::LongStorePtr store;
};

template <>
struct ClassTraits<MemoryStoreHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<LongStoreHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<memory::Namespace> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<memory::StoreItem> {
  static ClassSpec spec();
};

// The memory strategy Agent.from_spec uses for a key: the native strategy itself when a
// MemoryStrategyHandle (for example from recency_memory_strategy) is registered under
// ("strategy:memory", key), else the guest adapter over whatever object is registered there.
// KeyError "no memory strategy registered with key {}" when nothing is (GIL, PyErrorSet).
std::shared_ptr<strategy::MemoryStrategy> memory_strategy_for_agent(const std::string& key);

}  // namespace kelvo::py
