/*
 * Checks the BM25 retriever against a slow, direct version of the same formula, written here as
 * the reference. Both sides get the same corpus and query, and ids, order and scores must agree
 * exactly, first over a generated word list and then over random bytes. Smaller tests pin down the
 * tokenizer, ties, repeated query words and empty input. The last one compares searches from
 * several threads with results computed beforehand on one thread.
 */
#include "retriever/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvo::retriever {
namespace {

using namespace testing;

// The ranking written the slow way: every document re-tokenized and scored for every query,
// the whole list stably sorted.
Documents reference_search(const std::vector<Document>& corpus, const std::string& query, std::size_t top_k) {
  if (corpus.empty()) return {};
  std::map<std::string, std::uint32_t> df;
  std::uint64_t total = 0;
  for (const auto& d : corpus) {
    auto tokens = bm25_tokenize(d.text);
    // Repeated tokens count towards the length, so the total is taken before duplicates are
    // removed. The document frequency below must rise only once per document and word.
    total += tokens.size();
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    for (const auto& t : tokens) ++df[t];
  }
  const float n = static_cast<float>(corpus.size());
  // The floor of 1 keeps the division by the average sound when no document holds a token.
  const float avg = std::max(static_cast<float>(total) / n, 1.0f);
  const auto q = bm25_tokenize(query);
  std::vector<std::pair<float, std::size_t>> kept;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto tokens = bm25_tokenize(corpus[i].text);
    // Documents without tokens cannot match, but they still count in n and so affect both the
    // average and the word rarity.
    if (tokens.empty()) continue;
    std::map<std::string, std::uint32_t> tf;
    for (const auto& t : tokens) ++tf[t];
    const float dl = static_cast<float>(tokens.size());
    float score = 0.0f;
    // Walks the query tokens with repeats, so a word given twice adds its score twice.
    for (const auto& t : q) {
      const float f = static_cast<float>(tf[t]);
      if (f == 0.0f) continue;
      const float d = static_cast<float>(df[t]);
      // The added 1 keeps the logarithm positive even for a word found in every document. With n =
      // 3 and d = 2 it is log(1.5 / 2.5 + 1) = log(1.6).
      const float idf = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
      // A word found once in a document of average length scores exactly its idf, since 2.5 / (1 +
      // 1.5) is 1. Scores are compared for equality, so regrouping these float operations could
      // change the last bits and break the tests.
      score += idf * (f * 2.5f) / std::max(f + 1.5f * (0.25f + (0.75f * dl) / avg), 1e-6f);
    }
    if (score > 0.0f) kept.emplace_back(score, i);
  }
  // The stable sort leaves equal scores in corpus order, which the retriever has to match. The cut
  // to top_k comes after sorting, so it drops the lowest.
  std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first > b.first; });
  Documents out;
  for (std::size_t i = 0; i < kept.size() && i < top_k; ++i) {
    out.push_back(corpus[kept[i].second]);
    // The score replaces whatever the copied document carried.
    out.back().score = kept[i].first;
  }
  return out;
}

// Ids follow the position in the list, so "d2" is the third text.
Bm25Retriever index_of(const std::vector<std::string>& texts, std::uint64_t top_k = 5) {
  Bm25Retriever r(top_k);
  for (std::size_t i = 0; i < texts.size(); ++i) r.add_document(Document("d" + std::to_string(i), texts[i]));
  return r;
}

TEST(Bm25Tokenize, CutsLowerCasedAlphanumericRuns) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Hello, World-2", {"hello", "world", "2"}},
      {"cat cat  CAT", {"cat", "cat", "cat"}},
      {"...!?", {}},
      {"", {}},
      {"snake_case x1y2", {"snake", "case", "x1y2"}},
      // Full mapping: a final capital sigma becomes ς, the Kelvin sign an ASCII k.
      {"ΟΔΟΣ ΟΔΟΣ.", {"οδος", "οδος"}},
      {"\u212Aelvin", {"kelvin"}},
      // Numeric of any kind: letter numbers (Nl) and other numbers (No) are token characters.
      {"Ⅻ½ x", {"ⅻ½", "x"}},
      {"Straße—Über", {"straße", "über"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bm25_tokenize(text), want) << text;
}

TEST(Bm25Retriever, ScoresAndRanksExactlyAsTheFormula) {
  // Small vocabulary so that terms repeat within and across documents; some documents hold
  // only punctuation, some non-ASCII text, some the same text twice.
  std::mt19937 rng(7);
  // The seed is fixed, so a failure can be reproduced. The "..." entry yields no token and "x-y"
  // yields two.
  const std::vector<std::string> words = {"cat", "Dog", "bird", "fish", "éclair", "Ωmega", "the", "a", "42", "...", "x-y"};
  std::vector<Document> corpus;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 12);
    for (int w = 0; w < len; ++w) text += words[rng() % words.size()] + (rng() % 3 == 0 ? ", " : " ");
    // The preset score of 99 must not survive into a result. Lengths run from 0 to 11 words, so
    // some texts are empty.
    corpus.emplace_back("d" + std::to_string(i), text, json::Value{{"i", i}}, 99.0f);
  }
  // A copy of document 10 under another id: both score the same, and "dup" has to come after the
  // original.
  corpus.push_back(corpus[10]);
  corpus.back().id = "dup";

  // 0 must return nothing, and 1000 exceeds the 301 documents, so that run returns all matches.
  for (std::uint64_t top_k : {0, 1, 5, 1000}) {
    Bm25Retriever r(top_k);
    for (const auto& d : corpus) r.add_document(d);
    for (const char* q : {"cat", "cat cat", "CAT dog bird", "the a the", "éclair ωMEGA", "unknown cat", "!!", "42 x"}) {
      const Documents got = retrieve(r, q);
      const Documents want = reference_search(corpus, q, top_k);
      // Stops at the first mismatch, so the loop below can index both lists with the same i.
      ASSERT_EQ(ids(got), ids(want)) << q << " top_k " << top_k;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].score, want[i].score) << q << " at " << i;  // bit for bit
        EXPECT_EQ(got[i].metadata, want[i].metadata);
      }
    }
  }
}

TEST(Bm25Retriever, ArbitraryBytesRankAsTheFormulaSays) {
  // Invalid UTF-8 (lone continuation and lead bytes, a truncated sequence), multi-byte
  // letters whose lower case is longer or context dependent, separators of every kind.
  const std::vector<std::string> pieces = {"a", "B", " ", ".", "\xff", "\xc3", "\x80", "\xe2\x82", "é", "İ", "Σ", "ß",
                                           "ǅ", "٣", "\t", ":", "\u3000", "x:y", "0"};
  std::mt19937 rng(11);
  auto random_text = [&] {
    std::string t;
    // Up to 15 pieces are joined without separators, so stray bytes can meet and form new
    // sequences. Queries come from the same generator and can also be empty.
    for (int i = static_cast<int>(rng() % 16); i > 0; --i) t += pieces[rng() % pieces.size()];
    return t;
  };
  std::vector<Document> corpus;
  for (int i = 0; i < 200; ++i) corpus.emplace_back("d" + std::to_string(i), random_text());
  Bm25Retriever r(7);
  for (const auto& d : corpus) r.add_document(d);
  for (int q = 0; q < 100; ++q) {
    const std::string query = random_text();
    const Documents got = retrieve(r, query);
    const Documents want = reference_search(corpus, query, 7);
    ASSERT_EQ(ids(got), ids(want)) << query;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, want[i].score);
    for (const auto& token : bm25_tokenize(query)) EXPECT_FALSE(token.empty());
  }
}

TEST(Bm25Retriever, RepeatedQueryWordCountsTwice) {
  auto r = index_of({"the cat sat", "a dog ran", "cats and a cat"});
  const auto once = retrieve(r, "cat");
  const auto twice = retrieve(r, "cat cat");
  ASSERT_EQ(ids(once), ids(twice));
  ASSERT_FALSE(once.empty());
  // With a single distinct word the second addition adds the same float again, which doubles it
  // exactly, so equality is fitting here.
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(twice[i].score, 2.0f * once[i].score);
}

TEST(Bm25Retriever, EdgeCases) {
  Bm25Retriever empty(5);
  EXPECT_TRUE(retrieve(empty, "cat").empty());
  // The accessor reports a plain 0 for an empty index, without the floor of 1 that the reference
  // applies when scoring.
  EXPECT_EQ(empty.average_length(), 0.0f);

  // Eight matching documents, two that share nothing, one of punctuation only.
  auto r = index_of({"cat one", "cat two two", "dog", "cat", "cat three", "cat cat", "...", "cat x", "cat y", "cat z"});
  // There is no stemming: "cats" occurs in no document here, so "cat" alone decides the matches,
  // and the default top_k cuts eight of them to five.
  const auto five = retrieve(r, "Cats! cat");
  EXPECT_EQ(five.size(), 5u);
  for (std::size_t i = 1; i < five.size(); ++i) EXPECT_GE(five[i - 1].score, five[i].score);
  EXPECT_TRUE(retrieve(r, "?!").empty());
  EXPECT_TRUE(retrieve(r, "...").empty());
  EXPECT_TRUE(retrieve(r, "mouse").empty());
  EXPECT_EQ(ids(retrieve(r, "dog")), std::vector<std::string>{"d2"});

  // Identical texts score the same and keep the order they were added in; stored scores
  // are replaced.
  Bm25Retriever same(5);
  same.add_document(Document("first", "Cats purr", nullptr, 7.0f));
  same.add_document(Document("second", "cats purr", nullptr, 9.0f));
  // If the stored scores 7 and 9 were used, the second document would lead. Letter case makes no
  // difference to the match.
  const auto tied = retrieve(same, "cats");
  ASSERT_EQ(ids(tied), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(tied[0].score, tied[1].score);
  // The word is in both documents, and the score is still log(0.5 / 2.5 + 1) = log(1.2), which is
  // above zero.
  EXPECT_GT(tied[0].score, 0.0f);
  EXPECT_EQ(same.average_length(), 2.0f);
}

TEST(Bm25Retriever, ConcurrentRetrievalsAgreeWithASingleOne) {
  std::vector<std::string> texts;
  // The text repeats every 37 * 11 = 407 documents, so the 2000 documents hold many equal scores
  // and the order of ties is tested as well.
  for (int i = 0; i < 2000; ++i) texts.push_back("w" + std::to_string(i % 37) + " w" + std::to_string(i % 11) + " common");
  auto r = index_of(texts, 10);
  const std::vector<std::string> queries = {"w3 common", "w5 w7", "common", "w1 w2 w3"};
  std::vector<Documents> want;
  // The expected lists are complete before the first thread starts, and the threads only read
  // them.
  for (const auto& q : queries) want.push_back(r.search(q));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number shifts the starting query, so that threads tend to run
        // different queries at the same moment.
        const std::size_t q = static_cast<std::size_t>(t + i) % queries.size();
        if (r.search(queries[q]) != want[q]) ++mismatches;
      }
    });
  }
  // Joining first makes sure that all comparisons are counted before the total is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kelvo::retriever
