/*
 * Checks a map that is split into shards with their own locks but still reports its keys in the
 * order they were first inserted. The single-threaded tests fix what insert, find, find_or_insert,
 * erase and clear return and how each affects a key's position: replacing keeps it, while removing
 * and inserting again moves the key to the end. One test stores values that call back into the map
 * from their destructor, so a value destroyed under a lock shows up as a hang. The last two run
 * several threads on one map and look at the results only after joining them.
 */
#include "core/sharded_map.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

using Names = std::vector<std::string>;

Names numbered(const char* prefix, int n) {
  Names out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(ShardedMap, KeysComeBackInInsertionOrderWhateverTheirHashes) {
  // Enough keys to spread over every shard, inserted in an order unrelated to their text.
  Names keys = numbered("tool-", 200);
  // After the reversal `keys[i]` is "tool-" followed by 199 - i; the swap then exchanges
  // "tool-196" and "tool-49". The expected order is therefore neither ascending nor descending,
  // and sorting could not produce it by chance.
  std::reverse(keys.begin(), keys.end());
  std::swap(keys[3], keys[150]);
  ShardedMap<std::string, int> m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.insert(keys[i], static_cast<int>(i));
  EXPECT_EQ(m.keys_in_insertion_order(), keys);
  EXPECT_EQ(m.size(), keys.size());
}

TEST(ShardedMap, ReplacingKeepsThePositionAndHandsBackTheOldValue) {
  ShardedMap<std::string, int> m;
  EXPECT_EQ(m.insert("b", 1), std::nullopt);
  EXPECT_EQ(m.insert("a", 2), std::nullopt);
  EXPECT_EQ(m.insert("c", 3), std::nullopt);
  EXPECT_EQ(m.insert("b", 10), std::optional<int>(1));
  EXPECT_EQ(m.find("b"), std::optional<int>(10));
  // "b" was written last but stays first, since its second insert only changed the value.
  EXPECT_EQ(m.keys_in_insertion_order(), (Names{"b", "a", "c"}));
}

TEST(ShardedMap, AKeyInsertedAfterClearCountsAsNew) {
  ShardedMap<std::string, int> m;
  m.insert("first", 1);
  m.insert("second", 2);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.find("first"), std::nullopt);
  // The keys return in the opposite order, so a position that survived the clear would put "first"
  // in front again.
  m.insert("second", 3);
  m.insert("first", 4);
  EXPECT_EQ(m.keys_in_insertion_order(), (Names{"second", "first"}));
}

TEST(ShardedMap, PairKeysAreComparedAsPairsNeverAsJoinedTexts) {
  using Pair = std::pair<std::string, std::string>;
  ShardedMap<Pair, int> m;
  // This pair and the next both join to "abc"; a map that compared joined texts would let the
  // second overwrite the first.
  m.insert(Pair("ab", "c"), 1);
  m.insert(Pair("a", "bc"), 2);
  m.insert(Pair("", ""), 3);
  EXPECT_EQ(m.find(Pair("ab", "c")), std::optional<int>(1));
  EXPECT_EQ(m.find(Pair("a", "bc")), std::optional<int>(2));
  EXPECT_EQ(m.find(Pair("", "")), std::optional<int>(3));
  EXPECT_EQ(m.find(Pair("abc", "")), std::nullopt);
  EXPECT_EQ(m.size(), 3u);
}

// A value whose destruction reads the map, as a Python reference does when its release runs
// a finalizer that registers or looks something up. Destroying it under a shard lock would
// deadlock on that shard.
struct ReadsMapWhenDestroyed {
  ShardedMap<std::string, ReadsMapWhenDestroyed>* map = nullptr;
  ReadsMapWhenDestroyed() = default;
  explicit ReadsMapWhenDestroyed(ShardedMap<std::string, ReadsMapWhenDestroyed>* m) : map(m) {}
  ReadsMapWhenDestroyed(const ReadsMapWhenDestroyed&) = default;
  ReadsMapWhenDestroyed& operator=(const ReadsMapWhenDestroyed&) = default;
  // The source gives up its pointer, so of the two objects only the new one reads the map when
  // destroyed.
  ReadsMapWhenDestroyed(ReadsMapWhenDestroyed&& o) noexcept : map(std::exchange(o.map, nullptr)) {}
  ReadsMapWhenDestroyed& operator=(ReadsMapWhenDestroyed&& o) noexcept {
    map = std::exchange(o.map, nullptr);
    return *this;
  }
  ~ReadsMapWhenDestroyed() {
    if (map != nullptr) (void)map->size();
  }
};

TEST(ShardedMap, ReplacedAndClearedValuesAreDestroyedOutsideTheLocks) {
  // The work runs on another thread so that a deadlock there can be noticed here by a timeout.
  auto done = std::async(std::launch::async, [] {
    ShardedMap<std::string, ReadsMapWhenDestroyed> m;
    m.insert("k", ReadsMapWhenDestroyed(&m));
    { auto replaced = m.insert("k", ReadsMapWhenDestroyed(&m)); }
    m.insert("other", ReadsMapWhenDestroyed(&m));
    { auto kept = m.find_or_insert("other", ReadsMapWhenDestroyed(&m)); }
    { auto erased = m.erase("k"); }
    m.clear();
    return m.size();
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a value was destroyed while its shard was locked";
    // Returning from the test would not help: the destructor of a future from `std::async` waits
    // for its task, so it would hang as well. Only ending the whole process gets out.
    std::_Exit(1);  // the worker is stuck on the lock for good
  }
  EXPECT_EQ(done.get(), 0u);
}

TEST(ShardedMap, FindOrInsertKeepsThePresentValueAndEraseHandsItBack) {
  ShardedMap<std::string, int> m;
  EXPECT_EQ(m.find_or_insert("a", 1), std::make_pair(1, true));
  // The second value of the pair says whether the offered value went in. Here 2 is dropped and the
  // present 1 comes back.
  EXPECT_EQ(m.find_or_insert("a", 2), std::make_pair(1, false));
  m.insert("b", 3);
  EXPECT_EQ(m.erase("a"), std::optional<int>(1));
  EXPECT_EQ(m.erase("a"), std::nullopt);
  EXPECT_EQ(m.find("a"), std::nullopt);
  // A key erased and inserted again counts as new.
  m.find_or_insert("a", 4);
  EXPECT_EQ(m.keys_in_insertion_order(), (Names{"b", "a"}));
}

TEST(ShardedMap, RacingFindOrInsertOfOneKeyAllGetTheSameValue) {
  constexpr int kThreads = 8;
  ShardedMap<std::string, std::shared_ptr<int>> m;
  std::vector<std::shared_ptr<int>> got(kThreads);
  // Each thread writes only its own slot, so no lock is needed. The flags are `int` because
  // `std::vector<bool>` packs its elements into shared bits, and neighbouring writes would race.
  std::vector<int> inserted(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [value, fresh] = m.find_or_insert("key", std::make_shared<int>(t));
      got[t] = value;
      inserted[t] = fresh ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(inserted.begin(), inserted.end(), 1), 1);
  // Comparing pointers shows that the threads share one object, as each of them offered a separate
  // one.
  for (const auto& v : got) EXPECT_EQ(v.get(), got[0].get());
}

TEST(ShardedMap, ConcurrentInsertsKeepEachThreadsOrderAndOneEntryPerKey) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  ShardedMap<std::string, int> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        m.insert("t" + std::to_string(t) + "-" + std::to_string(i), i);
        m.insert("shared", t);  // every thread fights over one key as well
      }
    });
  }
  for (auto& th : threads) th.join();

  Names order = m.keys_in_insertion_order();
  // 4 threads with 300 keys each, plus the one "shared" key, make 1201 entries, although "shared"
  // was inserted 1200 times.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  EXPECT_EQ(std::count(order.begin(), order.end(), "shared"), 1);
  // How the threads interleave is left open, so the order is checked per thread: the keys with its
  // prefix, picked out in map order, must run from 0 to 299.
  for (int t = 0; t < kThreads; ++t) {
    const std::string prefix = "t" + std::to_string(t) + "-";
    Names mine;
    for (const std::string& k : order) {
      if (k.rfind(prefix, 0) == 0) mine.push_back(k);
    }
    EXPECT_EQ(mine, numbered(prefix.c_str(), kPerThread)) << "thread " << t;
  }
}

}  // namespace
}  // namespace kelvo
