/*
 * Checks retrieval by vector similarity, first against an in-memory store and then as a filter
 * over another retriever's candidates. A table embedder supplies two-dimensional vectors chosen so
 * that the cosine with the query vector {1, 0} is easy to compute. Both parts also show that a
 * failed embedding fails the whole call.
 */
#include "retriever/vector_retriever.hpp"

#include <gtest/gtest.h>

#include "memory/in_memory_long_store.hpp"
#include "support.hpp"

namespace kelvo::retriever {
namespace {

using namespace testing;

TEST(VectorRetriever, TurnsStoreItemsIntoDocumentsInStoreOrder) {
  auto store = std::make_shared<memory::InMemoryLongStore>();
  const memory::Namespace docs{{"docs"}};
  // The value under "docs" has a member called metadata of its own; the test below shows that it
  // is not unpacked.
  const json::Value chunk = {{"text", "alpha"}, {"metadata", {{"src", "a.md"}}}};
  run(store->put(docs, "chunk", chunk, embed::Embedding{1, 0}));
  run(store->put(docs, "str", "just a string", embed::Embedding{0.9f, 0.1f}));
  run(store->put(docs, "num", json::Value{{"text", 5}}, embed::Embedding{0.5f, 0.5f}));
  run(store->put(memory::Namespace{{"other"}}, "far", json::Value{{"text", "elsewhere"}}, embed::Embedding{0, 1}));
  auto embedder = std::make_shared<TableEmbedder>(std::map<std::string, embed::Embedding>{{"q", {1, 0}}});

  VectorRetriever scoped(store, embedder, docs, 10);
  const auto got = retrieve(scoped, "q");
  // The cosines are 1, then 0.9 / sqrt(0.82) = 0.994, then 0.707. far lies in another namespace
  // and is never considered.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"chunk", "str", "num"}));
  EXPECT_EQ(got[0].text, "alpha");
  EXPECT_EQ(got[0].metadata, chunk);  // the whole value, both members
  EXPECT_EQ(got[0].score, 1.0f);
  // Only a string under "text" becomes the document's text. A bare string value and the number 5
  // both leave it empty, while the metadata still carries the stored value.
  EXPECT_EQ(got[1].text, "");
  EXPECT_EQ(got[1].metadata, "just a string");
  EXPECT_EQ(got[2].text, "");

  // The empty namespace searches everything; top_k cuts.
  VectorRetriever all(store, embedder, memory::Namespace{}, 2);
  EXPECT_EQ(ids(retrieve(all, "q")), (std::vector<std::string>{"chunk", "str"}));

  // With an empty table the query itself cannot be embedded, so the call fails before there is a
  // vector to search with.
  auto failing = std::make_shared<TableEmbedder>(std::map<std::string, embed::Embedding>{});
  VectorRetriever broken(store, failing, docs, 10);
  auto r = run(broken.retrieve("q", callable::CallContext::defaults()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "inference call failed: no vector for q");
}

TEST(EmbeddingsFilter, KeepsCandidatesAtOrAboveTheThresholdInBaseOrder) {
  // cos(q, half) = 0.5 exactly; cos(q, below) just under; "longer" has another length.
  auto base = std::make_shared<ScriptedRetriever>(Documents{doc("half", 9, "half"), doc("below", 8, "below"),
                                                            doc("best", 1, "best"), doc("longer", 7, "longer")});
  std::map<std::string, embed::Embedding> table = {
      {"q", {1, 0}}, {"half", {0.5f, 0.8660254f}}, {"below", {0.4999f, 0.8660831f}}, {"best", {1, 0}}, {"longer", {1, 0, 0}}};
  auto embedder = std::make_shared<TableEmbedder>(table);

  EmbeddingsFilter filter(base, embedder, 0.5f);
  const auto got = retrieve(filter, "q");
  // The base scores 9, 8, 1 and 7 play no part in the decision; the cosine replaces them in the
  // result.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"half", "best"}));  // base order, not by score
  EXPECT_GE(got[0].score, 0.5f);
  EXPECT_EQ(got[1].score, 1.0f);
  EXPECT_EQ(embedder->calls, 5);  // the query and each candidate once

  // A threshold of 0 keeps the vector of another length, scored 0.
  EmbeddingsFilter loose(base, std::make_shared<TableEmbedder>(table), 0.0f);
  const auto all = retrieve(loose, "q");
  ASSERT_EQ(all.size(), 4u);
  // Vectors of different lengths count as similarity 0 and not as an error, and 0 passes a
  // threshold of 0.
  EXPECT_EQ(all[3].score, 0.0f);

  // A failure on the third candidate fails the whole retrieval.
  EmbeddingsFilter broken(base, std::make_shared<TableEmbedder>(table, "best"), 0.5f);
  auto r = run(broken.retrieve("q", callable::CallContext::defaults()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "inference call failed: embedder down");
}

}  // namespace
}  // namespace kelvo::retriever
