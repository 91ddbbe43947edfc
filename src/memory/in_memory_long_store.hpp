#pragma once
// The in-memory LongStore.
//
// Entries keep insertion order and there is at most one per (namespace, key). put of an
// existing pair replaces the value in place, replaces the embedding only when one is given,
// keeps created_at_ms and sets updated_at_ms; search ranks the entries under a namespace
// prefix by cosine similarity (0.0 without an embedding of the query's length, or for an
// empty query) or, without a query, by updated_at_ms, newest first; both rankings are
// stable and a NaN score compares equal to everything (embed/top_k.hpp). No operation fails.
//
// Layout, for search over many vectors: embeddings live in one VectorColumn per length and
// are scored there in SIMD blocks with results identical to cosine_similarity, by several
// threads at once for a large column (embed/search_spread.hpp); namespaces
// are interned; a hash index finds (namespace, key) without a scan. Only the top_k entries
// that search returns are copied, their embeddings included.
//
// One reader-writer lock guards everything, taken for one operation and never across a
// suspension: the asynchronous operations complete on their first poll. put and delete
// take it alone; a concurrent search sees a put wholly or not at all.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "embed/detail/position_index.hpp"
#include "embed/vector_column.hpp"
#include "memory/long_store.hpp"

namespace kelvo::memory {

class InMemoryLongStore final : public LongStore {
 public:
  // Milliseconds since the Unix epoch; read once per put, before the lock is taken.
  using Clock = std::function<std::int64_t()>;

  InMemoryLongStore();
  explicit InMemoryLongStore(Clock clock);

  Task<Result<void>> put(Namespace ns, std::string key, json::Value value,
                         std::optional<embed::Embedding> embedding) override;
  Task<Result<std::optional<StoreItem>>> get(Namespace ns, std::string key) override;
  Task<Result<void>> delete_(Namespace ns, std::string key) override;
  Task<Result<std::vector<StoreItem>>> search(Namespace ns, std::uint64_t top_k,
                                              std::optional<embed::Embedding> query) override;
  Task<Result<std::vector<Namespace>>> list_namespaces(Namespace prefix) override;

  // The same operations without a Task, for native callers that hold the store directly.
  void put_now(const Namespace& ns, std::string key, json::Value value,
               std::optional<std::span<const float>> embedding);
  std::optional<StoreItem> get_now(const Namespace& ns, std::string_view key) const;
  void delete_now(const Namespace& ns, std::string_view key);
  // Spreads a large scan over the workers of the runtime it runs on (SearchSpread::here());
  // the second form takes the spread to use. The results are the same either way.
  std::vector<StoreItem> search_now(const Namespace& ns, std::uint64_t top_k,
                                    std::optional<std::span<const float>> query) const;
  std::vector<StoreItem> search_now(const Namespace& ns, std::uint64_t top_k,
                                    std::optional<std::span<const float>> query,
                                    const embed::SearchSpread& spread) const;
  std::vector<Namespace> list_namespaces_now(const Namespace& prefix) const;

  std::size_t size() const;
  // Bytes held by entries, vectors, namespaces and indexes (not counting what the entries'
  // keys and values allocate on their own).
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint32_t kNoEmbedding = 0xFFFFFFFFu;

  // An entry is split in two parallel arrays: what every search walks, kept small and
  // contiguous, and what only the returned entries are copied from.
  struct Hot {
    std::uint32_t ns = 0;                 // interned namespace
    std::uint32_t column = kNoEmbedding;  // which VectorColumn holds the embedding
    std::size_t slot = 0;                 // its slot there
    std::int64_t updated_at_ms = 0;
  };
  struct Cold {
    std::int64_t created_at_ms = 0;
    std::string key;
    json::Value value;
  };

  // Interned namespaces, counted by the entries that use them.
  struct Interned {
    Namespace ns;
    std::size_t users = 0;
  };

  std::uint64_t key_hash(std::uint32_t ns, std::string_view key) const noexcept;
  std::optional<std::size_t> find(std::uint32_t ns, std::string_view key) const;
  std::optional<std::uint32_t> find_namespace(const Namespace& ns) const;
  std::uint32_t intern(const Namespace& ns);
  void unintern(std::uint32_t id);
  std::uint32_t column_for(std::size_t dim);
  void set_embedding(Hot& e, std::span<const float> v);
  void clear_embedding(Hot& e);
  std::vector<char> prefix_matches(const Namespace& prefix) const;
  StoreItem copy_out(std::size_t pos, float score) const;
  std::uint64_t hash_at(std::size_t pos) const noexcept { return key_hash(hot_[pos].ns, cold_[pos].key); }

  Clock clock_;
  std::uint64_t hash_k0_, hash_k1_;
  mutable std::shared_mutex mutex_;
  std::vector<Hot> hot_;
  std::vector<Cold> cold_;
  embed::detail::PositionIndex by_key_;
  std::vector<Interned> namespaces_;
  std::vector<std::uint32_t> free_namespaces_;
  std::map<Namespace, std::uint32_t> namespace_ids_;
  std::vector<embed::VectorColumn> columns_;
  std::map<std::size_t, std::uint32_t> column_of_dim_;
};

}  // namespace kelvo::memory
