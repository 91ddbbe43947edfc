#pragma once
// Long-term stores: JSON values under a key inside a hierarchical Namespace, each with an
// optional embedding, found again by key, by namespace prefix or by similarity to a query
// embedding.
//
// Ingestion writes embedded chunks into a long store and the vector retriever searches it.
// Implementations are held by std::shared_ptr and shared between threads; any number of
// calls may run at once. Arguments are taken by value because the returned Task is lazy.
//
//   auto store = std::make_shared<memory::InMemoryLongStore>();
//   co_await store->put(Namespace{{"users", "alice"}}, "k", value, embedding);
//   auto hits = co_await store->search(Namespace{{"users"}}, 10, query_embedding);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "embed/embedder.hpp"
#include "runtime/task.hpp"

namespace kelvo::memory {

// A path of segments, compared segment by segment, byte for byte. Segments are never joined
// or split at a separator; any text is a segment, the empty one included.
struct Namespace {
  std::vector<std::string> parts;

  // This namespace's segments begin `other`'s. The empty namespace is a prefix of every
  // namespace and every namespace of itself.
  bool is_prefix_of(const Namespace& other) const noexcept;

  friend bool operator==(const Namespace&, const Namespace&) = default;
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
};

struct StoreItem {
  Namespace namespace_;
  std::string key;
  json::Value value;
  // Absent when the entry was never given one; present and empty is a different value.
  std::optional<embed::Embedding> embedding;
  // 0.0 as stored; search sets the similarity to its query.
  float score = 0.0f;
  // Milliseconds since the Unix epoch of the first and of the latest put.
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  friend bool operator==(const StoreItem&, const StoreItem&) = default;
};

class LongStore {
 public:
  virtual ~LongStore();
  // Inserts, or replaces the value of an existing (namespace, key) entry; an absent
  // embedding keeps the one stored.
  virtual Task<Result<void>> put(Namespace ns, std::string key, json::Value value,
                                 std::optional<embed::Embedding> embedding) = 0;
  virtual Task<Result<std::optional<StoreItem>>> get(Namespace ns, std::string key) = 0;
  // Removing what is not there succeeds.
  virtual Task<Result<void>> delete_(Namespace ns, std::string key) = 0;
  // Entries whose namespace has `ns` as a prefix, best first: by similarity to the query
  // embedding when one is given, else most recently updated first; at most top_k.
  virtual Task<Result<std::vector<StoreItem>>> search(Namespace ns, std::uint64_t top_k,
                                                      std::optional<embed::Embedding> query) = 0;
  // Each distinct namespace that has `prefix` as a prefix, once, in order of first appearance.
  virtual Task<Result<std::vector<Namespace>>> list_namespaces(Namespace prefix) = 0;
};

using LongStorePtr = std::shared_ptr<LongStore>;

}  // namespace kelvo::memory
