/*
 * Tests the keyed long-term store: replacement, exact and prefix namespaces, ranking by similarity
 * or by update time, and use from several threads. The small tests fix single rules with
 * hand-picked vectors and a clock moved by hand. The churn test then plays one seeded random
 * sequence into both the store and a plain row-by-row model and compares their answers as it goes
 * and their contents at the end. The last two tests check that splitting a search over threads
 * changes nothing and that concurrent writers never expose half an entry.
 */
#include "memory/in_memory_long_store.hpp"

#include <bit>
#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "embed/search_spread.hpp"
#include "embed/similarity.hpp"
#include "embed/top_k.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace kelvo::memory {
namespace {

using namespace testing;

// No parts at all gives the empty namespace, which is a prefix of every namespace and so selects
// the whole store in searches and listings.
Namespace ns(std::initializer_list<const char*> parts) {
  Namespace n;
  for (const char* p : parts) n.parts.emplace_back(p);
  return n;
}

// A store whose clock the test moves by hand.
struct Clocked {
  std::int64_t now = 1000;
  // The lambda keeps this object's address, so a Clocked has to stay where it was built. Setting
  // now before a call decides the time which that call records.
  InMemoryLongStore store{[this] { return now; }};
};

std::vector<std::string> keys(const std::vector<StoreItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.key);
  return out;
}

TEST(InMemoryLongStore, PutOfAnExistingKeyReplacesInPlace) {
  Clocked c;
  run(c.store.put(ns({"a"}), "k", 1, embed::Embedding{1, 0}));
  c.now = 1500;
  run(c.store.put(ns({"a"}), "other", 2, std::nullopt));
  c.now = 2000;
  run(c.store.put(ns({"a"}), "k", "second", std::nullopt));

  auto got = *run(c.store.get(ns({"a"}), "k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "second");
  EXPECT_EQ(got->embedding, (embed::Embedding{1, 0}));  // an absent embedding keeps the old one
  EXPECT_EQ(got->created_at_ms, 1000);
  EXPECT_EQ(got->updated_at_ms, 2000);
  // A score belongs to a search with a query; an entry fetched by key carries 0.0.
  EXPECT_EQ(got->score, 0.0f);
  EXPECT_EQ(c.store.size(), 2u);
  // Still first in store order: equal scores keep it ahead.
  EXPECT_EQ(keys(*run(c.store.search(ns({"a"}), 10, embed::Embedding{0, 1}))), (std::vector<std::string>{"k", "other"}));

  // A new embedding of another length replaces the old one.
  run(c.store.put(ns({"a"}), "k", 3, embed::Embedding{1, 2, 3}));
  EXPECT_EQ((*run(c.store.get(ns({"a"}), "k")))->embedding, (embed::Embedding{1, 2, 3}));
  // An empty embedding is present, not absent.
  run(c.store.put(ns({"a"}), "k", 3, embed::Embedding{}));
  EXPECT_EQ((*run(c.store.get(ns({"a"}), "k")))->embedding, embed::Embedding{});
  EXPECT_EQ((*run(c.store.get(ns({"a"}), "other")))->embedding, std::nullopt);
}

TEST(InMemoryLongStore, GetAndDeleteNeedTheExactNamespace) {
  InMemoryLongStore s;
  run(s.put(ns({"a", "b"}), "k", 1, std::nullopt));
  EXPECT_FALSE(*run(s.get(ns({"a"}), "k")));
  // Naming the parent namespace is no error, but it removes nothing: the entry under a, b is still
  // found on the next line.
  run(s.delete_(ns({"a"}), "k"));
  EXPECT_TRUE(*run(s.get(ns({"a", "b"}), "k")));
  run(s.delete_(ns({"a", "b"}), "missing"));  // deleting what is not there succeeds
  run(s.delete_(ns({"a", "b"}), "k"));
  EXPECT_FALSE(*run(s.get(ns({"a", "b"}), "k")));
  // Namespaces exist only through their entries, so deleting the last entry makes its namespace
  // vanish from the listing.
  EXPECT_TRUE(run(s.list_namespaces(ns({})))->empty());
}

TEST(InMemoryLongStore, SearchWithoutQueryIsByPrefixNewestUpdateFirst) {
  Clocked c;
  run(c.store.put(ns({"a"}), "old", 1, std::nullopt));
  c.now = 2000;
  run(c.store.put(ns({"a", "b"}), "new", 1, std::nullopt));
  // Prefixes match whole parts, not text: "ab" starts with the letter a, yet it is not below the
  // namespace a.
  run(c.store.put(ns({"ab"}), "elsewhere", 1, std::nullopt));
  c.now = 3000;
  run(c.store.put(ns({"a"}), "tie1", 1, std::nullopt));
  run(c.store.put(ns({"a"}), "tie2", 1, std::nullopt));
  auto got = *run(c.store.search(ns({"a"}), 10, std::nullopt));
  // Update times are 3000, 3000, 2000 and 1000. The two equal ones stay in the order they were
  // put.
  EXPECT_EQ(keys(got), (std::vector<std::string>{"tie1", "tie2", "new", "old"}));
  for (const auto& i : got) EXPECT_EQ(i.score, 0.0f);
  EXPECT_TRUE(run(c.store.search(ns({"a"}), 0, std::nullopt))->empty());
  EXPECT_EQ(run(c.store.search(ns({}), 100, std::nullopt))->size(), 5u);
}

// For the query 0,1,0 the entry "hit" scores 2 / (2 * 1) = 1, since length does not count, and
// "near" scores 1 / sqrt(2), about 0.71. "four" has another length and "none" has no embedding;
// both are still returned, at 0.0 and in store order.
TEST(InMemoryLongStore, SearchScoresOnlyEmbeddingsOfTheQuerysLength) {
  InMemoryLongStore s;
  run(s.put(ns({"u"}), "four", 1, embed::Embedding{1, 0, 0, 0}));
  run(s.put(ns({"u"}), "none", 1, std::nullopt));
  run(s.put(ns({"u"}), "hit", 1, embed::Embedding{0, 2, 0}));
  run(s.put(ns({"u"}), "near", 1, embed::Embedding{0, 1, 1}));
  auto got = *run(s.search(ns({"u"}), 10, embed::Embedding{0, 1, 0}));
  EXPECT_EQ(keys(got), (std::vector<std::string>{"hit", "near", "four", "none"}));
  EXPECT_EQ(got[0].score, 1.0f);
  EXPECT_EQ(got[0].embedding, (embed::Embedding{0, 2, 0}));
  EXPECT_EQ(got[1].score, embed::cosine_similarity(std::vector<float>{0, 1, 1}, std::vector<float>{0, 1, 0}));
  EXPECT_EQ(got[2].score, 0.0f);
  // A zero query and an empty query leave store order, every score 0.0.
  for (const embed::Embedding& q : {embed::Embedding{0, 0, 0}, embed::Embedding{}}) {
    auto z = *run(s.search(ns({"u"}), 10, q));
    EXPECT_EQ(keys(z), (std::vector<std::string>{"four", "none", "hit", "near"}));
    for (const auto& i : z) EXPECT_EQ(i.score, 0.0f);
  }
}

TEST(InMemoryLongStore, ListNamespacesInOrderOfFirstAppearance) {
  InMemoryLongStore s;
  run(s.put(ns({"a", "b"}), "1", 1, std::nullopt));
  run(s.put(ns({"a"}), "2", 1, std::nullopt));
  run(s.put(ns({"a", "b"}), "3", 1, std::nullopt));
  run(s.put(ns({"c"}), "4", 1, std::nullopt));
  // One empty part is a namespace of its own, different from the namespace without parts used as
  // the prefix below.
  run(s.put(ns({""}), "5", 1, std::nullopt));
  EXPECT_EQ(*run(s.list_namespaces(ns({}))), (std::vector<Namespace>{ns({"a", "b"}), ns({"a"}), ns({"c"}), ns({""})}));
  EXPECT_EQ(*run(s.list_namespaces(ns({"a"}))), (std::vector<Namespace>{ns({"a", "b"}), ns({"a"})}));
  run(s.delete_(ns({"a", "b"}), "1"));
  // The namespace now first appears at the third entry, after a.
  EXPECT_EQ(*run(s.list_namespaces(ns({"a"}))), (std::vector<Namespace>{ns({"a"}), ns({"a", "b"})}));
}

// The specified algorithm, written naively: every matching entry copied, scored, stably
// sorted. The store must agree with it whatever its layout does.
class Model {
 public:
  struct Row {
    Namespace ns;
    std::string key;
    int value;
    std::optional<embed::Embedding> emb;
    std::int64_t updated;
  };
  // A found row is changed where it stands, so it keeps its place among ties, and it keeps its old
  // embedding when none is given. A new row goes to the end. The order of rows is therefore the
  // store order that the real store has to reproduce.
  void put(const Namespace& n, const std::string& k, int v, std::optional<embed::Embedding> e, std::int64_t now) {
    for (Row& r : rows) {
      if (r.ns == n && r.key == k) {
        r.value = v;
        if (e) r.emb = std::move(e);
        r.updated = now;
        return;
      }
    }
    rows.push_back(Row{n, k, v, std::move(e), now});
  }
  void erase(const Namespace& n, const std::string& k) {
    std::erase_if(rows, [&](const Row& r) { return r.ns == n && r.key == k; });
  }
  std::vector<std::pair<std::string, float>> search(const Namespace& n, std::size_t k,
                                                    const std::optional<embed::Embedding>& q) const {
    std::vector<embed::Ranked<double>> ranked;  // double holds both keys exactly
    // Pointers into rows stay valid because nothing is added or removed during a search.
    std::vector<const Row*> hits;
    for (const Row& r : rows) {
      if (!n.is_prefix_of(r.ns)) continue;
      double key;
      if (q) {
        // An entry that cannot be compared with the query is not dropped but gets the key 0.0, so
        // it ranks above entries with a negative similarity.
        key = (r.emb && r.emb->size() == q->size() && !q->empty()) ? embed::cosine_similarity(*r.emb, *q) : 0.0f;
      } else {
        key = static_cast<double>(r.updated);
      }
      // The position is read before the row is pushed, so it is the row's index in hits. Ranking
      // moves only these small pairs, and the position leads back to the row afterwards.
      ranked.push_back({key, hits.size()});
      hits.push_back(&r);
    }
    std::vector<std::pair<std::string, float>> out;
    for (const auto& r : embed::rank_stable(std::move(ranked), k)) {
      out.emplace_back(hits[r.pos]->key, q ? static_cast<float>(r.key) : 0.0f);
    }
    return out;
  }
  std::vector<Row> rows;
};

// Four namespaces with 40 keys each allow at most 160 entries, so 3000 steps replace and delete
// often. Of a hundred draws of op, 60 put, 15 delete and 25 search. The seed is fixed, and a step
// number in a failure message can be reached again by rerunning.
TEST(InMemoryLongStore, AgreesWithTheNaiveAlgorithmUnderChurn) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> coarse(-1, 1);
  const std::vector<Namespace> spaces = {ns({"a"}), ns({"a", "b"}), ns({"a", "c"}), ns({"z"})};
  Clocked c;
  Model model;
  auto vec = [&](std::size_t dim) {
    embed::Embedding v(dim);
    // With components of only -1, 0 and 1, equal scores and zero vectors are common, which puts
    // the order of ties to the test.
    for (float& x : v) x = static_cast<float>(coarse(rng));
    // About one vector in a hundred starts with NaN, so the ranking of NaN scores is compared too.
    if (pick(rng) == 0 && dim) v[0] = std::nanf("");
    return v;
  };
  for (int step = 0; step < 3000; ++step) {
    c.now += pick(rng) % 3;  // frequent equal times
    const Namespace& n = spaces[pick(rng) % spaces.size()];
    const std::string key = "k" + std::to_string(pick(rng) % 40);
    const int op = pick(rng);
    if (op < 60) {
      std::optional<embed::Embedding> e;
      // Draws below 40 give four components, 40 to 44 give two, and 45 to 59 give no embedding,
      // which on an existing key must leave the old one.
      if (op < 45) e = vec(op < 40 ? 4 : 2);
      run(c.store.put(n, key, op, e));
      model.put(n, key, op, e, c.now);
    } else if (op < 75) {
      run(c.store.delete_(n, key));
      model.erase(n, key);
    } else {
      // Draws 75 to 84 search the namespace a, which also takes in its two children; higher draws
      // search the namespace picked for this step.
      const Namespace& where = op < 85 ? spaces[0] : n;
      std::optional<embed::Embedding> q;
      if (op % 3 != 0) q = vec(op % 5 == 0 ? 2 : 4);
      const std::size_t k = 1 + pick(rng) % 30;
      auto got = *run(c.store.search(where, k, q));
      auto want = model.search(where, k, q);
      ASSERT_EQ(got.size(), want.size()) << "step " << step;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].key, want[i].first) << "step " << step << " rank " << i;
        // NaN equals nothing, itself included, so such a score cannot be compared with ASSERT_EQ.
        // The key check above has already fixed its rank.
        if (!std::isnan(want[i].second)) {
          ASSERT_EQ(got[i].score, want[i].second) << "step " << step;
        }
      }
    }
  }
  // Searches see only the top k, so this pass compares every remaining row, embedding included.
  // Equal sizes also rule out entries that the model does not have.
  ASSERT_EQ(c.store.size(), model.rows.size());
  for (const auto& r : model.rows) {
    auto got = c.store.get_now(r.ns, r.key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, r.value);
    ASSERT_EQ(got->embedding.has_value(), r.emb.has_value());
    if (r.emb) {
      ASSERT_EQ(got->embedding->size(), r.emb->size());
      for (std::size_t i = 0; i < r.emb->size(); ++i) {
        EXPECT_TRUE((*got->embedding)[i] == (*r.emb)[i] || (std::isnan((*got->embedding)[i]) && std::isnan((*r.emb)[i])));
      }
    }
  }
}

// A large column is scored by several threads; what comes back must not change: the same
// entries in the same order with the same score bits, freed slots, NaN and ties included.
TEST(InMemoryLongStore, SpreadSearchGivesTheResultsOfOneThread) {
  runtime::Runtime& rt = runtime::Runtime::named("kelvo-test-lss", 4);
  embed::SearchSpread spread;
  spread.runtime = &rt;
  spread.min_bytes_per_thread = 1;  // spread whatever the size
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> coarse(-1, 1);
  const std::vector<Namespace> spaces = {ns({"a"}), ns({"a", "b"}), ns({"z"})};
  InMemoryLongStore store;
  auto vec = [&](std::size_t dim, bool nan) {
    std::vector<float> v(dim);
    for (float& x : v) x = static_cast<float>(coarse(rng));
    if (nan) v[0] = std::nanf("");
    return v;
  };
  for (int i = 0; i < 6000; ++i) {
    // Every fifth entry has two components and the others six, so each query meets embeddings of a
    // length it must not score.
    const std::vector<float> v = vec(i % 5 == 0 ? 2 : 6, i % 401 == 7);
    store.put_now(spaces[i % 3], "k" + std::to_string(i), i, std::span<const float>(v));
  }
  // These deletions come before any search, so the scan runs over a store with gaps. Using the
  // same i for namespace and key makes each deletion hit its entry.
  for (int i = 0; i < 6000; i += 13) store.delete_now(spaces[i % 3], "k" + std::to_string(i));
  for (int round = 0; round < 12; ++round) {
    const std::vector<float> q = vec(round % 4 == 0 ? 2 : 6, round == 5);
    // One branch is a new object and the other an element of spaces, so the result is a temporary,
    // kept alive by the const reference until the round ends.
    const Namespace& where = round % 3 == 0 ? ns({"a"}) : spaces[round % 3];
    // The namespace a and its child received 4000 entries in all, so k = 5000 asks for more than
    // can match and compares the complete ranking.
    for (std::uint64_t k : {1u, 25u, 5000u}) {
      const auto alone = store.search_now(where, k, std::span<const float>(q), embed::SearchSpread::alone());
      const auto spread_out = store.search_now(where, k, std::span<const float>(q), spread);
      ASSERT_EQ(keys(spread_out), keys(alone)) << "round " << round << " k " << k;
      for (std::size_t r = 0; r < alone.size(); ++r) {
        // Comparing bits lets a NaN match the same NaN and tells 0.0 from -0.0, neither of which a
        // float comparison does.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(spread_out[r].score), std::bit_cast<std::uint32_t>(alone[r].score));
      }
    }
  }
}

TEST(InMemoryLongStore, ConcurrentPutsAndSearchesSeeWholeEntries) {
  InMemoryLongStore s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 300; ++i) {
        // The thread number goes into both the value and the second component. All threads write
        // the same 20 keys, so a mix of two puts would show up as two different numbers.
        s.put_now(ns({"w"}), "k" + std::to_string(i % 20), t, std::vector<float>{1.0f, static_cast<float>(t)});
        for (const StoreItem& item : s.search_now(ns({"w"}), 5, std::vector<float>{1, 0})) {
          ASSERT_TRUE(item.embedding);
          // The value and the embedding of one put travel together.
          ASSERT_EQ((*item.embedding)[1], static_cast<float>(item.value.get<int>()));
        }
      }
    });
  }
  // The threads use s by reference, so all must end before it is read for its size and destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.size(), 20u);
}

}  // namespace
}  // namespace kelvo::memory
