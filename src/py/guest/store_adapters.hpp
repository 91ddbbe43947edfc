#pragma once
// The guest submodule's memory store and embedder adapters (build_guest_memory_store,
// build_guest_embedder): Python objects called through the guest call path
// (conv_helpers.hpp) with dict views and plain values, their results read as JSON.
//
//   GuestMemoryStoreAdapter  put(item dict) -> ignored; list(namespace dict, int) -> array
//                            of item objects. Failures: Memory "guest memory_store {key}: ..."
//   GuestEmbedderAdapter     dim() -> int, synchronous, 0 (and a line on standard error) on
//                            any failure; embed(str) -> array of numbers; embed_batch(list
//                            of str) -> array of arrays, one per text. Failures: Inference
//                            "guest embedder {key}: ...".
//
// The target's methods are reached through the forwarder of factory_call.hpp, so that
// whatever they return is awaited when it is awaitable (an asyncio.Future, a Task), not
// only when it is a coroutine: a store whose put hands back a future has not stored yet.
#include <memory>
#include <string>

#include "embed/embedder.hpp"
#include "memory/store.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class GuestMemoryStoreAdapter final : public memory::MemoryStore {
 public:
  // Requires the GIL.
  GuestMemoryStoreAdapter(std::string key, GuestTarget target);
  Task<Result<void>> put(MemoryItem item) override;
  Task<Result<std::vector<MemoryItem>>> list(MemoryNamespace ns, std::uint64_t limit) override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  GuestTarget target_;
};

class GuestEmbedderAdapter final : public embed::Embedder {
 public:
  // Requires the GIL.
  GuestEmbedderAdapter(std::string key, GuestTarget target);
  std::size_t dim() const override;
  Task<Result<embed::Embedding>> embed(std::string text) override;
  // Fails unless the guest answers exactly one embedding per text.
  Task<Result<std::vector<embed::Embedding>>> embed_batch(std::vector<std::string> texts) override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  GuestTarget target_;
};

// Requires the GIL. The item an element of a guest's list answer describes, or the
// ValueError text of the first check it fails ("memory item missing id", ...).
boost::system::result<MemoryItem, std::string> memory_item_from_guest(const json::Value& element);

}  // namespace kelvo::py::guest
