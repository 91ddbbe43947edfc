#pragma once
// A concurrent hash map for process-wide registries: split into shards, each a hash table
// behind its own reader-writer lock, with a hash keyed at random when the map is made (so its
// own iteration order differs from process to process).
//
// Each key also remembers when it was first inserted, so callers that must be reproducible
// (a tool set built from "every registered tool") can walk the keys in registration order.
// Replacing the value of a present key keeps its position; a key inserted again after
// `clear()` counts as new.
//
// Locking contract: every operation holds at most one shard lock at a time and never runs
// caller code under it except the visitor of `for_each`, which must not touch the map.
// Values taken out of the map (replaced or cleared) are handed back to the caller or
// destroyed after the shard lock is released, so a value whose destructor takes other locks
// (a Python reference that needs the interpreter lock) is safe to store.
//
//   ShardedMap<std::string, int> m;
//   m.insert("b", 1);
//   m.insert("a", 2);
//   m.insert("b", 3);              // replaces 1, stays first
//   m.keys_in_insertion_order();   // {"b", "a"}
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.hpp"

namespace kelvo {

// SipHash-1-3 under a random key, over a text or over a pair of texts in order. The two
// texts of a pair are separated by a byte that no UTF-8 text contains, so ("ab", "c") and
// ("a", "bc") never collide by construction.
struct RandomKeyedHasher {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  static RandomKeyedHasher make() {
    std::random_device rd;
    auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
    return RandomKeyedHasher{word(), word()};
  }

  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    hash::SipHasher13 h(k0, k1);
    h.write(p.first);
    h.write_u8(0xff);
    h.write(p.second);
    return static_cast<std::size_t>(h.finish());
  }
  std::size_t operator()(std::string_view s) const noexcept {
    hash::SipHasher13 h(k0, k1);
    h.write(s);
    return static_cast<std::size_t>(h.finish());
  }
};

template <class Key, class Value, class Hasher = RandomKeyedHasher>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  ShardedMap() : ShardedMap(Hasher::make()) {}
  explicit ShardedMap(Hasher hasher) : hasher_(hasher) {
    for (auto& s : shards_) s.map = Map(0, hasher_);
  }

  // Inserts or replaces. Returns the replaced value so the caller drops it outside the lock.
  std::optional<Value> insert(Key key, Value value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      // Numbered under the shard lock: two inserts of one key cannot both count as first.
      const std::uint64_t order = next_order_.fetch_add(1, std::memory_order_relaxed);
      s.map.emplace(std::move(key), Slot{order, std::move(value)});
      return std::nullopt;
    }
    std::optional<Value> old(std::move(it->second.value));
    it->second.value = std::move(value);
    return old;
  }

  std::optional<Value> find(const Key& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second.value;
  }

  // Visits every entry shard by shard, each under its read lock, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.m);
      for (const auto& [k, slot] : s.map) fn(k, slot.value);
    }
  }

  // Every key, oldest first insertion first. Not a snapshot of one instant: a key inserted
  // while the walk runs may or may not be listed.
  std::vector<Key> keys_in_insertion_order() const {
    std::vector<std::pair<std::uint64_t, Key>> numbered;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.m);
      for (const auto& [k, slot] : s.map) numbered.emplace_back(slot.order, k);
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Key> keys;
    keys.reserve(numbered.size());
    for (auto& [order, key] : numbered) keys.push_back(std::move(key));
    return keys;
  }

  // Removes the key and hands its value back (destroyed by the caller, outside the lock).
  std::optional<Value> erase(const Key& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<Value> old(std::move(it->second.value));
    s.map.erase(it);
    return old;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.m);
      n += s.map.size();
    }
    return n;
  }

  // Empties one shard at a time; the values taken out are destroyed after its lock is let go.
  void clear() {
    for (Shard& s : shards_) {
      Map taken(0, hasher_);
      {
        std::unique_lock lock(s.m);
        taken.swap(s.map);
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t order;
    Value value;
  };
  using Map = std::unordered_map<Key, Slot, Hasher>;
  struct Shard {
    mutable std::shared_mutex m;
    Map map;
  };
  Shard& shard_for(const Key& key) { return shards_[hasher_(key) % kShards]; }
  const Shard& shard_for(const Key& key) const { return shards_[hasher_(key) % kShards]; }

  Hasher hasher_;
  std::atomic<std::uint64_t> next_order_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace kelvo
