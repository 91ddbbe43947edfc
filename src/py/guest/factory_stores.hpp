#pragma once
// Registered Python objects as native stores, for memory_store_from_factory (kind "memory")
// and long_store_from_factory (kind "long_store"). Calls follow factory_call.hpp.
//
// Python methods called, with their positional arguments:
//   FactoryMemoryStore  put(MemoryItem) -> ignored; list(MemoryNamespace, int) -> iterable of
//                       MemoryItem, passed on as given (not trimmed, not filtered)
//   GuestLongStore      put(Namespace, str, value, list of float | None) -> ignored;
//                       get(Namespace, str) -> StoreItem | None; delete(Namespace, str) ->
//                       ignored; search(Namespace, list of float | None, int) -> iterable of
//                       StoreItem; list_namespaces(Namespace) -> iterable of sequences of str
// The value goes through the JSON bridge; records are the memory and core classes.
#include <memory>

#include "memory/long_store.hpp"
#include "memory/store.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class FactoryMemoryStore final : public memory::MemoryStore {
 public:
  // Requires the GIL.
  explicit FactoryMemoryStore(GuestTarget target);
  Task<Result<void>> put(MemoryItem item) override;
  Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace ns, std::uint64_t limit) override;

 private:
  GuestTarget target_;
};

class GuestLongStore final : public memory::LongStore {
 public:
  // Requires the GIL.
  explicit GuestLongStore(GuestTarget target);
  Task<Result<void>> put(memory::Namespace ns, std::string key, json::Value value,
                         std::optional<embed::Embedding> embedding) override;
  Task<Result<std::optional<memory::StoreItem>>> get(memory::Namespace ns, std::string key) override;
  Task<Result<void>> delete_(memory::Namespace ns, std::string key) override;
  Task<Result<std::vector<memory::StoreItem>>> search(memory::Namespace ns, std::uint64_t top_k,
                                                      std::optional<embed::Embedding> query) override;
  Task<Result<std::vector<memory::Namespace>>> list_namespaces(memory::Namespace prefix) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
