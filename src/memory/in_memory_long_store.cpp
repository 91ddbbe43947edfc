/*
 * Stores keyed JSON values with optional vectors and ranks them by similarity or age. An entry is
 * one position shared by hot_ and cold_; by_key_ leads from a hash of namespace id and key to that
 * position, and the hot half leads on to the interned namespace and the vector's column and slot.
 * The asynchronous operations forward to the _now methods, which take the lock. The private
 * helpers take none and rely on the caller holding it, exclusively for those that modify.
 */
#include "memory/in_memory_long_store.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <random>

#include "core/hash.hpp"
#include "core/time.hpp"
#include "embed/top_k.hpp"

namespace kelvo::memory {
namespace {

std::int64_t wall_clock_ms() { return static_cast<std::int64_t>(time::now_ms()); }

std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

InMemoryLongStore::InMemoryLongStore() : InMemoryLongStore(Clock(&wall_clock_ms)) {}
// The hash keys are drawn once per store and must stay fixed: by_key_ is filled and searched with
// hashes made from them, so a change would lose the existing entries.
InMemoryLongStore::InMemoryLongStore(Clock clock)
    : clock_(std::move(clock)), hash_k0_(random_u64()), hash_k1_(random_u64()) {}

// Keys may come from outside (documents, users): a keyed hash keeps chosen keys from
// crowding one run of buckets.
std::uint64_t InMemoryLongStore::key_hash(std::uint32_t ns, std::string_view key) const noexcept {
  hash::SipHasher13 h(hash_k0_, hash_k1_);
  // The id goes in first at a fixed width, so equal keys in two namespaces feed the hash different
  // input.
  h.write_u32(ns);
  h.write(key);
  return h.finish();
}

std::optional<std::size_t> InMemoryLongStore::find(std::uint32_t ns, std::string_view key) const {
  // Different pairs can share a hash, so a candidate counts only when its namespace id and full
  // key match too.
  return by_key_.find(key_hash(ns, key), [&](std::size_t p) { return hot_[p].ns == ns && cold_[p].key == key; });
}

std::optional<std::uint32_t> InMemoryLongStore::find_namespace(const Namespace& ns) const {
  auto it = namespace_ids_.find(ns);
  if (it == namespace_ids_.end()) return std::nullopt;
  return it->second;
}

// Adds one user per call, so it must run exactly once for each new entry and be paired with
// unintern on removal. Freed ids are reused: if namespace 0 of two loses its last entry, the next
// new namespace becomes 0 and not 2.
std::uint32_t InMemoryLongStore::intern(const Namespace& ns) {
  if (auto id = find_namespace(ns)) {
    ++namespaces_[*id].users;
    return *id;
  }
  std::uint32_t id;
  if (!free_namespaces_.empty()) {
    id = free_namespaces_.back();
    free_namespaces_.pop_back();
    namespaces_[id] = Interned{ns, 1};
  } else {
    id = static_cast<std::uint32_t>(namespaces_.size());
    namespaces_.push_back(Interned{ns, 1});
  }
  namespace_ids_.emplace(ns, id);
  return id;
}

void InMemoryLongStore::unintern(std::uint32_t id) {
  if (--namespaces_[id].users != 0) return;
  // The map entry must go before the parts are cleared, since the namespace itself is the lookup
  // key. The slot stays in namespaces_ so that the other ids keep their meaning.
  namespace_ids_.erase(namespaces_[id].ns);
  namespaces_[id].ns.parts.clear();
  free_namespaces_.push_back(id);
}

std::uint32_t InMemoryLongStore::column_for(std::size_t dim) {
  auto it = column_of_dim_.find(dim);
  if (it != column_of_dim_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(columns_.size());
  // Columns are only ever added, so the index an entry holds stays valid even after the column's
  // last vector is released.
  columns_.emplace_back(dim);
  column_of_dim_.emplace(dim, id);
  return id;
}

void InMemoryLongStore::set_embedding(Hot& e, std::span<const float> v) {
  // A vector of the same length overwrites its slot. One of another length has to move: going from
  // 3 floats to 4 releases the slot in the 3-float column and acquires one in the 4-float column.
  if (e.column != kNoEmbedding && columns_[e.column].dim() == v.size()) {
    columns_[e.column].assign(e.slot, v);
    return;
  }
  clear_embedding(e);
  e.column = column_for(v.size());
  e.slot = columns_[e.column].acquire(v);
}

void InMemoryLongStore::clear_embedding(Hot& e) {
  if (e.column == kNoEmbedding) return;
  columns_[e.column].release(e.slot);
  // Marks the slot number as meaningless, so a second call does nothing and cannot release a slot
  // that another entry has since acquired.
  e.column = kNoEmbedding;
}

void InMemoryLongStore::put_now(const Namespace& ns, std::string key, json::Value value,
                                std::optional<std::span<const float>> embedding) {
  // Reading the clock outside the lock keeps a caller's function from running while the store is
  // blocked.
  const std::int64_t now = clock_();
  // Held from the lookup to the append; otherwise two puts of the same new pair could both miss
  // and both append.
  std::unique_lock lock(mutex_);
  // Looks the namespace up without interning it, because replacing an entry must not raise the
  // user count.
  if (auto id = find_namespace(ns)) {
    if (auto pos = find(*id, key)) {
      cold_[*pos].value = std::move(value);
      if (embedding) set_embedding(hot_[*pos], *embedding);
      hot_[*pos].updated_at_ms = now;
      return;
    }
  }
  Hot h;
  h.ns = intern(ns);
  h.updated_at_ms = now;
  if (embedding) set_embedding(h, *embedding);
  const std::size_t pos = hot_.size();
  // The key is hashed here before it is moved into cold_ below. hash_at reads both arrays, so
  // until the two appends it is valid only for positions below pos.
  by_key_.insert(key_hash(h.ns, key), pos, [this](std::size_t p) { return hash_at(p); });
  hot_.push_back(h);
  cold_.push_back(Cold{now, std::move(key), std::move(value)});
}

// Returns copies throughout, so the item stays usable after the lock is released and the entry
// changes.
StoreItem InMemoryLongStore::copy_out(std::size_t pos, float score) const {
  const Hot& h = hot_[pos];
  const Cold& c = cold_[pos];
  StoreItem item;
  item.namespace_ = namespaces_[h.ns].ns;
  item.key = c.key;
  item.value = c.value;
  if (h.column != kNoEmbedding) item.embedding = columns_[h.column].read(h.slot);
  item.score = score;
  item.created_at_ms = c.created_at_ms;
  item.updated_at_ms = h.updated_at_ms;
  return item;
}

std::optional<StoreItem> InMemoryLongStore::get_now(const Namespace& ns, std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto id = find_namespace(ns);
  if (!id) return std::nullopt;
  auto pos = find(*id, key);
  if (!pos) return std::nullopt;
  return copy_out(*pos, 0.0f);
}

void InMemoryLongStore::delete_now(const Namespace& ns, std::string_view key) {
  std::unique_lock lock(mutex_);
  auto id = find_namespace(ns);
  if (!id) return;
  auto pos = find(*id, key);
  if (!pos) return;
  // The vector slot and the namespace user are given back first, while the hot entry that names
  // them still exists.
  clear_embedding(hot_[*pos]);
  unintern(hot_[*pos].ns);
  // Erasing in place, not swapping in the last entry, preserves insertion order, which breaks ties
  // in search and orders list_namespaces. The price is a delete that shifts the later entries and
  // rebuilds the whole index.
  hot_.erase(hot_.begin() + static_cast<std::ptrdiff_t>(*pos));
  cold_.erase(cold_.begin() + static_cast<std::ptrdiff_t>(*pos));
  // Positions after the removed entry moved down by one.
  by_key_.rebuild(hot_.size(), [this](std::size_t p) { return hash_at(p); });
}

std::vector<char> InMemoryLongStore::prefix_matches(const Namespace& prefix) const {
  // One flag per namespace id, so a scan tests an entry with a single lookup instead of comparing
  // namespaces. The flags hold only under the lock they were made under, as ids can be reused.
  std::vector<char> match(namespaces_.size(), 0);
  for (std::size_t i = 0; i < namespaces_.size(); ++i) {
    match[i] = namespaces_[i].users != 0 && prefix.is_prefix_of(namespaces_[i].ns);
  }
  return match;
}

std::vector<StoreItem> InMemoryLongStore::search_now(const Namespace& ns, std::uint64_t top_k,
                                                     std::optional<std::span<const float>> query) const {
  return search_now(ns, top_k, query, embed::SearchSpread::here());
}

std::vector<StoreItem> InMemoryLongStore::search_now(const Namespace& ns, std::uint64_t top_k,
                                                     std::optional<std::span<const float>> query,
                                                     const embed::SearchSpread& spread) const {
  std::shared_lock lock(mutex_);
  const std::vector<char> match = prefix_matches(ns);
  // Compared before narrowing, so a huge top_k is cut to the entry count: 10 over 3 entries gives
  // 3. The bound counts the whole store, so a narrow prefix may return fewer.
  const std::size_t k = top_k < hot_.size() ? static_cast<std::size_t>(top_k) : hot_.size();
  std::vector<StoreItem> out;
  if (k == 0) return out;

  if (!query) {
    const auto newest = embed::top_k_of<std::int64_t>(k, [&](auto&& emit) {
      for (std::size_t i = 0; i < hot_.size(); ++i) {
        if (match[hot_[i].ns]) emit(hot_[i].updated_at_ms, i);
      }
    });
    for (const auto& r : newest) out.push_back(copy_out(r.pos, 0.0f));
    return out;
  }

  // Scores of the one column whose vectors have the query's length; every other entry
  // scores 0.0, and so does everything for an empty query.
  std::vector<float> scores;
  std::uint32_t scored_column = kNoEmbedding;
  if (!query->empty()) {
    if (auto it = column_of_dim_.find(query->size()); it != column_of_dim_.end()) {
      scored_column = it->second;
      const embed::VectorColumn& col = columns_[scored_column];
      // Indexed by slot, not by position, and sized before scoring because keep writes straight
      // into it. The column is scored whole, whatever the namespace; the prefix filter comes at
      // ranking.
      scores.resize(col.slot_count());
      auto keep = [&](std::size_t first, const float* s, std::size_t n) {
        std::copy(s, s + n, scores.begin() + static_cast<std::ptrdiff_t>(first));
      };
      if (const embed::SearchSpread::Helpers helpers = col.helpers_for(spread)) {
        col.score_spread(*query, *helpers.runtime, helpers.count,
                         [&](std::size_t, std::size_t first, const float* s, std::size_t n) { keep(first, s, n); });
      } else {
        col.score(*query, keep);
      }
    }
  }
  auto score_of = [&](const Hot& h) {
    // The first test matters when no column was scored: an entry without an embedding then has an
    // equal column value, and would index the empty scores. Since unscored entries get 0.0, they
    // rank above a scored one at -0.2.
    return scored_column != kNoEmbedding && h.column == scored_column ? scores[h.slot] : 0.0f;
  };
  const auto ranked = embed::top_k_of<float>(k, [&](auto&& emit) {
    for (std::size_t i = 0; i < hot_.size(); ++i) {
      if (match[hot_[i].ns]) emit(score_of(hot_[i]), i);
    }
  });
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(copy_out(r.pos, r.key));
  return out;
}

std::vector<Namespace> InMemoryLongStore::list_namespaces_now(const Namespace& prefix) const {
  std::shared_lock lock(mutex_);
  const std::vector<char> match = prefix_matches(prefix);
  std::vector<char> listed(namespaces_.size(), 0);
  std::vector<Namespace> out;
  for (const Hot& h : hot_) {
    // The listed flag drops repeats, so namespaces appear in the order of their first remaining
    // entry: entries in A, B, A give A, B.
    if (!match[h.ns] || listed[h.ns]) continue;
    listed[h.ns] = 1;
    out.push_back(namespaces_[h.ns].ns);
  }
  return out;
}

std::size_t InMemoryLongStore::size() const {
  std::shared_lock lock(mutex_);
  return hot_.size();
}

std::size_t InMemoryLongStore::memory_bytes() const {
  std::shared_lock lock(mutex_);
  // Uses capacities, not sizes, so spare room left by growth or deletes is counted.
  std::size_t total = hot_.capacity() * sizeof(Hot) + cold_.capacity() * sizeof(Cold) + by_key_.memory_bytes() +
                      namespaces_.capacity() * sizeof(Interned);
  for (const auto& c : columns_) total += c.memory_bytes();
  return total;
}

Task<Result<void>> InMemoryLongStore::put(Namespace ns, std::string key, json::Value value,
                                          std::optional<embed::Embedding> embedding) {
  std::optional<std::span<const float>> e;
  // The span views the by-value parameter, which lives in the coroutine frame, so it stays valid
  // until put_now has copied the floats.
  if (embedding) e = std::span<const float>(*embedding);
  put_now(ns, std::move(key), std::move(value), e);
  co_return Result<void>();
}

Task<Result<std::optional<StoreItem>>> InMemoryLongStore::get(Namespace ns, std::string key) {
  co_return get_now(ns, key);
}

Task<Result<void>> InMemoryLongStore::delete_(Namespace ns, std::string key) {
  delete_now(ns, key);
  co_return Result<void>();
}

Task<Result<std::vector<StoreItem>>> InMemoryLongStore::search(Namespace ns, std::uint64_t top_k,
                                                               std::optional<embed::Embedding> query) {
  std::optional<std::span<const float>> q;
  if (query) q = std::span<const float>(*query);
  // Awaited before search_now takes the lock, so the lock is not held at this suspension point.
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return search_now(ns, top_k, q, embed::SearchSpread::of(executor));
}

Task<Result<std::vector<Namespace>>> InMemoryLongStore::list_namespaces(Namespace prefix) {
  co_return list_namespaces_now(prefix);
}

}  // namespace kelvo::memory
