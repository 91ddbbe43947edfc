/*
 * Checks how two retrievers that merge several rankings order and score their results, along with
 * the score sort itself. Scripted retrievers supply fixed rankings and log what they were asked,
 * so each expected score can be worked out by hand from ranks or scores. Most checks go through
 * the shared retrieve helper, which unwraps a success; the failure test runs the task itself so
 * that it can look at the error.
 */
#include "retriever/fusion.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::retriever {
namespace {

using namespace testing;

// The rank counts from zero, so a first place gains 1/61, a second 1/62 and a third 1/63.
float rrf(int rank) { return 1.0f / ((60.0f + static_cast<float>(rank)) + 1.0f); }

TEST(EnsembleRetriever, FusesRankingsByReciprocalRank) {
  auto m1 = std::make_shared<ScriptedRetriever>(Documents{doc("a", 0.9f, "first a"), doc("b", 0.8f)});
  auto m2 = std::make_shared<ScriptedRetriever>(Documents{doc("b", 0.1f), doc("c", 0.05f), doc("a", 5.0f, "second a")});

  EnsembleRetriever e({m1, m2}, 10);
  const auto got = retrieve(e, "q");
  // Only ranks matter: b is second and first, 1/62 + 1/61 = 0.0325, and beats a, first and third,
  // 1/61 + 1/63 = 0.0323, although a carries the far higher scores 0.9 and 5.0.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(got[0].score, rrf(1) + rrf(0));
  EXPECT_EQ(got[1].score, rrf(0) + rrf(2));
  EXPECT_EQ(got[1].text, "first a");  // the first sighting is kept
  EXPECT_EQ(got[2].score, rrf(1));
  EXPECT_EQ(m1->queries(), std::vector<std::string>{"q"});

  EXPECT_EQ(ids(retrieve(*std::make_shared<EnsembleRetriever>(std::vector<RetrieverPtr>{m1, m2}, 1), "q")),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(retrieve(*std::make_shared<EnsembleRetriever>(std::vector<RetrieverPtr>{}, 10), "q").empty());

  // The same member twice counts twice; a member listing an id twice adds both gains.
  auto twice = std::make_shared<ScriptedRetriever>(Documents{doc("x"), doc("x")});
  EnsembleRetriever doubled({twice, twice}, 10);
  const auto x = retrieve(doubled, "q");
  ASSERT_EQ(x.size(), 1u);
  // The terms are added in the order the members list them. The comparison is exact, and float
  // sums of several terms can round differently in another order.
  EXPECT_EQ(x[0].score, ((rrf(0) + rrf(1)) + rrf(0)) + rrf(1));
}

TEST(EnsembleRetriever, AMemberFailureEndsTheCall) {
  auto ok = std::make_shared<ScriptedRetriever>(Documents{doc("a")});
  auto bad = std::make_shared<ScriptedRetriever>();
  bad->fail_with("down");
  auto after = std::make_shared<ScriptedRetriever>(Documents{doc("b")});
  // The failing member sits in the middle: the empty query log of the last one shows that members
  // are asked in turn and that nobody is asked after the first error.
  EnsembleRetriever e({ok, bad, after}, 10);
  auto r = run(e.retrieve("q", callable::CallContext::defaults()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: down");
  EXPECT_TRUE(after->queries().empty());
}

TEST(MultiQueryRetriever, AsksEveryPhrasingAndKeepsEachDocumentOnceAtItsBest) {
  auto base = std::make_shared<ScriptedRetriever>(Documents{doc("z", 0.1f)});
  base->answer_for("cats", {doc("a", 0.5f, "first a"), doc("b", 0.2f)});
  base->answer_for("cats variant0", {doc("a", 0.9f, "later a"), doc("c", 0.7f)});
  // Nothing is scripted for "cats variant2", so that phrasing gets the default answer, which is
  // how z enters the result.
  base->answer_for("cats variant1", {doc("b", 0.1f)});
  auto expander = std::make_shared<StaticSuffixExpander>(StaticSuffixExpander::numbered_suffixes(3));
  MultiQueryRetriever mq(base, expander, 3);
  callable::CallContext ctx;
  ctx.trace = {"outer"};
  auto got = run(mq.retrieve("cats", ctx));
  ASSERT_TRUE(got);
  EXPECT_EQ(base->queries(), (std::vector<std::string>{"cats", "cats variant0", "cats variant1", "cats variant2"}));
  for (const auto& t : base->traces()) EXPECT_EQ(t, std::vector<std::string>{"outer"});
  // Each id takes its highest score: a max(0.5, 0.9), c 0.7, b max(0.2, 0.1), z 0.1.
  ASSERT_EQ(ids(*got), (std::vector<std::string>{"a", "c", "b", "z"}));
  EXPECT_EQ((*got)[0].score, 0.9f);
  EXPECT_EQ((*got)[0].text, "first a");
  EXPECT_EQ((*got)[2].score, 0.2f);  // a lower later score does not lower it
}

TEST(StaticSuffixExpander, SuffixCountsAndTexts) {
  // A count of zero still yields one suffix.
  EXPECT_EQ(StaticSuffixExpander::numbered_suffixes(0), std::vector<std::string>{"variant0"});
  EXPECT_EQ(StaticSuffixExpander::numbered_suffixes(2), (std::vector<std::string>{"variant0", "variant1"}));
  EXPECT_EQ(StaticSuffixExpander({"x"}).expand_now("hello"), std::vector<std::string>{"hello x"});
  EXPECT_TRUE(StaticSuffixExpander({}).expand_now("hello").empty());

  // Given suffixes decide the count, whatever n says: the base runs once per suffix plus once.
  auto base = std::make_shared<ScriptedRetriever>();
  MultiQueryRetriever mq(base, std::make_shared<StaticSuffixExpander>(std::vector<std::string>{"x"}), 5);
  retrieve(mq, "q");
  EXPECT_EQ(base->queries(), (std::vector<std::string>{"q", "q x"}));
}

TEST(RankByScore, NanScoresDoNotBreakTheRanking) {
  // NaN compares false with everything, which breaks the strict ordering a standard sort requires.
  // The place of n is left open; only the number of documents is checked.
  Documents docs = {doc("a", 1.0f), doc("n", std::nanf("")), doc("b", 3.0f), doc("c", 2.0f)};
  const auto ranked = rank_by_score(docs);
  ASSERT_EQ(ranked.size(), 4u);
  // b and c tie at 3 and stay in input order; the limit of 2 then cuts a.
  EXPECT_EQ(ids(rank_by_score({doc("a", 1), doc("b", 3), doc("c", 3)}, 2)), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace kelvo::retriever
