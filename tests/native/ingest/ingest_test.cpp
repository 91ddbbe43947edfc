/*
 * Tests the path from documents to stored vectors: chunks are embedded in batches and written to a
 * long store under their ids, optionally through an embedder that caches vectors by model and
 * text. Small fakes stand at the edges, namely a store that refuses one key, a cache whose put
 * fails and a loader with fixed documents, so that a failure can be placed at a chosen step. The
 * tests then compare results, error texts, and counters of how often the embedder or loader was
 * really used. The pipeline test joins loader, splitter, embedder and store behind one callable.
 */
#include "ingest/ingest.hpp"

#include "embed/mock_embedder.hpp"
#include "ingest/kv_cache.hpp"
#include "ingest/text_splitters.hpp"
#include "memory/in_memory_long_store.hpp"
#include "support.hpp"

namespace kelvo::ingest {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

const memory::Namespace kNs{{"docs"}};

// A long store that refuses to write the key it is told to.
class PickyStore : public memory::LongStore {
 public:
  // Set by a test before the run; a put for this key fails, and other puts go on to inner.
  std::string refuse;
  memory::InMemoryLongStore inner;
  Task<Result<void>> put(memory::Namespace ns, std::string key, json::Value value,
                         std::optional<embed::Embedding> embedding) override {
    if (key == refuse) co_return AgentError::memory("store full at " + key);
    auto w = inner.put(std::move(ns), std::move(key), std::move(value), std::move(embedding));
    co_return co_await std::move(w);
  }
  Task<Result<std::optional<memory::StoreItem>>> get(memory::Namespace ns, std::string key) override {
    return inner.get(std::move(ns), std::move(key));
  }
  Task<Result<void>> delete_(memory::Namespace ns, std::string key) override {
    return inner.delete_(std::move(ns), std::move(key));
  }
  Task<Result<std::vector<memory::StoreItem>>> search(memory::Namespace ns, std::uint64_t top_k,
                                                      std::optional<embed::Embedding> q) override {
    return inner.search(std::move(ns), top_k, std::move(q));
  }
  Task<Result<std::vector<memory::Namespace>>> list_namespaces(memory::Namespace prefix) override {
    return inner.list_namespaces(std::move(prefix));
  }
};

Strings stored_keys(memory::LongStore& store) {
  Strings out;
  // A search without a query vector serves as a listing here. The limit of 1000 must stay above
  // the number of items a test stores, or keys would be missing.
  for (const auto& item : *run(store.search(kNs, 1000, std::nullopt))) out.push_back(item.key);
  // Sorting frees the comparisons from the order in which the store returns items.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Ingest, WritesEachChunkWithItsVector) {
  auto store = std::make_shared<memory::InMemoryLongStore>();
  auto e = std::make_shared<ScriptedEmbedder>();
  e->table = {{"alpha", {1, 0}}};
  Documents chunks = {Document("c1", "alpha", json::Value{{"src", "a"}}, 0.9f), Document("c2", "beta"),
                      Document("c1", "alpha")};
  auto n = run(ingest(store, kNs, e, chunks));
  ASSERT_TRUE(n);
  // The result counts chunks written, not keys left in the store: three writes, two distinct ids.
  EXPECT_EQ(*n, 3u);
  // The three texts went to the embedder in a single batch.
  EXPECT_EQ(e->batches.load(), 1);
  auto c1 = *run(store->get(kNs, "c1"));
  ASSERT_TRUE(c1);
  // The later chunk with the same id replaced the earlier one; the score is not stored.
  EXPECT_EQ(c1->value, (json::Value{{"metadata", nullptr}, {"text", "alpha"}}));
  EXPECT_EQ(c1->embedding, (embed::Embedding{1, 0}));
  EXPECT_EQ(stored_keys(*store), (Strings{"c1", "c2"}));

  // An empty list succeeds with 0 and does not reach the embedder, so the batch count stays at 1.
  EXPECT_EQ(*run(ingest(store, kNs, e, {})), 0u);
  EXPECT_EQ(e->batches.load(), 1);
}

TEST(Ingest, StopsAtTheFirstFailingChunkLikeAOneByOneRun) {
  auto store = std::make_shared<PickyStore>();
  auto e = std::make_shared<ScriptedEmbedder>();
  e->failing = {"two"};
  auto r = run(ingest(store, kNs, e, {Document("1", "one"), Document("2", "two"), Document("3", "three")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: cannot embed two");
  // Chunk 1 is stored although it was handed over in the same list as the failing one: what
  // precedes the failure is kept.
  EXPECT_EQ(stored_keys(*store), (Strings{"1"}));
  // The text after the failing one must not be embedded at all.
  EXPECT_EQ(std::count(e->embedded.begin(), e->embedded.end(), "three"), 0);

  auto store2 = std::make_shared<PickyStore>();
  // Here embedding works and the store fails at the second key; the outcome must be the same, with
  // only the first chunk written.
  store2->refuse = "2";
  auto e2 = std::make_shared<ScriptedEmbedder>();
  r = run(ingest(store2, kNs, e2, {Document("1", "one"), Document("2", "two"), Document("3", "three")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "memory operation failed: store full at 2");
  EXPECT_EQ(stored_keys(*store2), (Strings{"1"}));
}

TEST(Ingest, LargeListsGoInSeveralBatches) {
  auto store = std::make_shared<memory::InMemoryLongStore>();
  auto e = std::make_shared<ScriptedEmbedder>();
  Documents chunks;
  // Three more than one batch holds, so the list needs one full batch and one batch of three.
  for (std::size_t i = 0; i < kEmbedBatch + 3; ++i) chunks.emplace_back("k" + std::to_string(i), "t");
  EXPECT_EQ(*run(ingest(store, kNs, e, chunks)), kEmbedBatch + 3);
  EXPECT_EQ(e->batches.load(), 2);
  EXPECT_EQ(stored_keys(*store).size(), kEmbedBatch + 3);
}

TEST(EmbeddingCacheKey, IsStableAndSeparatesModels) {
  const std::string k = embedding_cache_key("m", "hello");
  // The key is the model id, a colon and 16 further characters; for "m" that is 2 + 16 = 18.
  EXPECT_EQ(k.size(), 2u + 16u);
  EXPECT_EQ(k.substr(0, 2), "m:");
  EXPECT_EQ(k, embedding_cache_key("m", "hello"));
  EXPECT_NE(k, embedding_cache_key("n", "hello"));
  // The 0xFF separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(embedding_cache_key("ab", "c").substr(3), embedding_cache_key("a", "bc").substr(2));
  EXPECT_EQ(embedding_cache_key("default", "").substr(0, 8), "default:");
}

// A cache whose put fails.
class BrokenPutCache : public KvCache {
 public:
  // Left public so that a test can plant an entry directly, past the failing put.
  InMemoryKvCache inner;
  Task<Result<std::optional<embed::Embedding>>> get(std::string key) override { return inner.get(std::move(key)); }
  Task<Result<void>> put(std::string, embed::Embedding) override { co_return AgentError::internal("put refused"); }
};

TEST(CachedEmbedder, EmbedsEachTextOncePerModel) {
  auto cache = std::make_shared<InMemoryKvCache>();
  auto inner = std::make_shared<ScriptedEmbedder>();
  inner->table = {{"x", {1, 2}}};
  CachedEmbedder a(inner, cache, "m1");
  EXPECT_EQ(*run(a.embed("x")), (embed::Embedding{1, 2}));
  EXPECT_EQ(*run(a.embed("x")), (embed::Embedding{1, 2}));
  EXPECT_EQ(inner->embedded.size(), 1u);
  // A second embedder with the same cache and model id finds the entry: the memory lies in the
  // cache, not in the CachedEmbedder.
  CachedEmbedder same(inner, cache, "m1");
  run(same.embed("x"));
  EXPECT_EQ(inner->embedded.size(), 1u);
  // Another model id gives another key, so the same text is embedded again and the cache then
  // holds two entries.
  CachedEmbedder other(inner, cache, "m2");
  run(other.embed("x"));
  EXPECT_EQ(inner->embedded.size(), 2u);
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(*run(cache->get(embedding_cache_key("m1", "x"))), (embed::Embedding{1, 2}));
  EXPECT_EQ(a.dim(), 2u);
}

TEST(CachedEmbedder, FailuresPassThrough) {
  auto cache = std::make_shared<BrokenPutCache>();
  auto inner = std::make_shared<ScriptedEmbedder>();
  inner->failing = {"bad"};
  CachedEmbedder c(inner, cache, "m");
  // The text was embedded, but the failed put still fails the call; the vector is not returned.
  EXPECT_EQ(run(c.embed("miss")).error().display(), "internal: put refused");
  // The embedder's own error comes out, not the cache's, because there is no vector to put.
  EXPECT_EQ(run(c.embed("bad")).error().display(), "internal: cannot embed bad");
  // A hit never reaches the failing put.
  run(cache->inner.put(embedding_cache_key("m", "hit"), {3, 4}));
  EXPECT_EQ(*run(c.embed("hit")), (embed::Embedding{3, 4}));
}

// One cache, one model id, two embedders of different dimensions: each gets vectors of its
// own length, whichever embedded the text first.
TEST(CachedEmbedder, ACachedVectorOfAnotherLengthIsAMiss) {
  auto cache = std::make_shared<InMemoryKvCache>();
  auto small = *embed::MockEmbedder::make(8);
  auto large = *embed::MockEmbedder::make(384);
  CachedEmbedder a(small, cache, "default"), b(large, cache, "default");
  EXPECT_EQ(run(a.embed("hello"))->size(), 8u);
  EXPECT_EQ(b.dim(), 384u);
  // The cache holds 8 components under this key, which do not fit the 384 wanted, so the text is
  // embedded again.
  EXPECT_EQ(*run(b.embed("hello")), *run(large->embed("hello")));
  // The later miss replaced the entry: now the first one misses, and gets its own again.
  EXPECT_EQ(run(cache->get(embedding_cache_key("default", "hello")))->value().size(), 384u);
  EXPECT_EQ(*run(a.embed("hello")), *run(small->embed("hello")));

  // Ingestion through it stores vectors of the store's expected length only.
  auto store = std::make_shared<memory::InMemoryLongStore>();
  // The entry was last replaced by the 8-component vector, so this run starts from a cached vector
  // of the wrong length and must not store it.
  auto n = run(ingest(store, kNs, std::make_shared<CachedEmbedder>(large, cache, "default"),
                      {Document("c", "hello")}));
  ASSERT_TRUE(n);
  EXPECT_EQ((*run(store->get(kNs, "c")))->embedding->size(), 384u);

  // An embedder that knows no dimension takes what the cache holds.
  class Unknown : public embed::Embedder {
   public:
    // With dimension 0 there is no length to compare a cached vector with, so the length check
    // cannot reject it.
    std::size_t dim() const override { return 0; }
    Task<Result<embed::Embedding>> embed(std::string) override { co_return embed::Embedding{9}; }
  };
  CachedEmbedder unknown(std::make_shared<Unknown>(), cache, "default");
  // The ingestion above left 384 components in the cache. Getting them instead of the
  // one-component {9} shows that the embedder was not asked.
  EXPECT_EQ(run(unknown.embed("hello"))->size(), 384u);
}

class StaticLoader : public Loader {
 public:
  Documents docs;
  // When set, load() fails with this error; loads still counts the call.
  std::optional<AgentError> error;
  std::atomic<int> loads{0};
  Task<Result<Documents>> load() override {
    ++loads;
    if (error) co_return *error;
    co_return docs;
  }
};

TEST(IngestPipeline, LoadsSplitsAndWritesOnEveryCall) {
  auto loader = std::make_shared<StaticLoader>();
  loader->docs = {Document("d", "a b c"), Document("e", "x")};
  auto store = std::make_shared<memory::InMemoryLongStore>();
  auto e = std::make_shared<ScriptedEmbedder>();
  auto pipeline = ingest_pipeline(PipelineParts{loader, {*TokenSplitter::make(2, 1)}, e, store, kNs});
  EXPECT_EQ(pipeline->label(), "ingest_pipeline");
  auto out = run(pipeline->call("ignored", callable::CallContext{}));
  ASSERT_TRUE(out);
  // "a b c" gives two chunks and "x" one, which makes three.
  EXPECT_EQ(*out, (json::Value{{"chunks", 3}}));
  EXPECT_EQ(stored_keys(*store), (Strings{"d#tk0", "d#tk1", "e#tk0"}));
  // A second call loads again and writes the same ids, so the count is 3 once more. The input
  // value, a string before and null now, makes no difference.
  EXPECT_EQ(*run(pipeline->call(nullptr, callable::CallContext{})), (json::Value{{"chunks", 3}}));
  EXPECT_EQ(loader->loads.load(), 2);

  // Without splitters the loaded documents are written as they are.
  auto plain = ingest_pipeline(PipelineParts{loader, {}, e, store, memory::Namespace{}});
  EXPECT_EQ(*run(plain->call(nullptr, callable::CallContext{})), (json::Value{{"chunks", 2}}));
  EXPECT_TRUE(*run(store->get(memory::Namespace{}, "e")));

  // The pipeline shares this loader object, so setting the error now affects a pipeline that was
  // built earlier.
  loader->error = AgentError::internal("read x: gone");
  EXPECT_EQ(run(pipeline->call(nullptr, callable::CallContext{})).error().display(), "internal: read x: gone");
}

}  // namespace
}  // namespace kelvo::ingest
