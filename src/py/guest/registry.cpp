#include "py/guest/registry.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "core/hash.hpp"
#include "py/frame/error.hpp"

namespace kelvo::py::guest {
namespace {

// A randomly keyed hash of a pair of texts, fed in order with a separator that no UTF-8
// text contains, so (kind, key) is never confused with a differently split pair.
struct PairHasher {
  std::uint64_t k0, k1;
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    hash::SipHasher13 h(k0, k1);
    h.write(p.first);
    h.write_u8(0xff);
    h.write(p.second);
    return static_cast<std::size_t>(h.finish());
  }
  std::size_t operator()(const std::string& s) const noexcept {
    hash::SipHasher13 h(k0, k1);
    h.write(s);
    return static_cast<std::size_t>(h.finish());
  }
};

PairHasher random_hasher() {
  std::random_device rd;
  auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  return PairHasher{word(), word()};
}

template <class Key, class Value>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  ShardedMap() : hasher_(random_hasher()) {
    for (auto& s : shards_) s.map = Map(0, hasher_);
  }

  // Returns the replaced value so the caller drops it outside the lock.
  std::optional<Value> insert(Key key, Value value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    std::optional<Value> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<Value> find(const Key& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.m);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.m);
      n += s.map.size();
    }
    return n;
  }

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
  using Map = std::unordered_map<Key, Value, PairHasher>;
  struct Shard {
    mutable std::shared_mutex m;
    Map map{0, PairHasher{0, 0}};
  };
  Shard& shard_for(const Key& key) { return shards_[hasher_(key) % kShards]; }
  const Shard& shard_for(const Key& key) const { return shards_[hasher_(key) % kShards]; }

  PairHasher hasher_;
  std::array<Shard, kShards> shards_;
};

using FactoryKey = std::pair<std::string, std::string>;

ShardedMap<FactoryKey, GuestTarget>& guests() {
  static auto* map = new ShardedMap<FactoryKey, GuestTarget>();  // lives until exit
  return *map;
}
ShardedMap<std::string, GuestToolEntry>& tools() {
  static auto* map = new ShardedMap<std::string, GuestToolEntry>();
  return *map;
}

}  // namespace

void register_guest_factory(std::string kind, std::string key, GuestTarget target) {
  auto replaced = guests().insert(FactoryKey(std::move(kind), std::move(key)), std::move(target));
}

std::optional<GuestTarget> lookup_guest_factory(std::string_view kind, std::string_view key) {
  return guests().find(FactoryKey(std::string(kind), std::string(key)));
}

GuestTarget require_guest_factory(std::string_view kind, std::string_view key) {
  auto found = lookup_guest_factory(kind, key);
  if (!found) raise(PyExc_KeyError, fmt::format("no guest factory registered under ({}, {})", kind, key));
  return std::move(*found);
}

void register_guest_tool(std::string key, GuestToolEntry entry) {
  auto replaced = tools().insert(std::move(key), std::move(entry));
}

std::optional<GuestToolEntry> lookup_guest_tool(std::string_view key) { return tools().find(std::string(key)); }

std::vector<std::string> guest_tool_keys() {
  std::vector<std::string> keys;
  tools().for_each([&](const std::string& k, const GuestToolEntry&) { keys.push_back(k); });
  return keys;
}

std::vector<std::string> list_factories(std::string_view kind) {
  std::vector<std::string> keys;
  guests().for_each([&](const FactoryKey& k, const GuestTarget&) {
    if (k.first == kind) keys.push_back(k.second);
  });
  if (kind == "tool") {
    for (std::string& k : guest_tool_keys()) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    }
  }
  return keys;
}

std::size_t clear_factories() {
  std::size_t n = guests().size() + tools().size();
  guests().clear();
  tools().clear();
  return n;
}

}  // namespace kelvo::py::guest
