// Self-query, parent-document, time-weighted and compression retrievers.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/text.hpp"

#include "retriever/compression.hpp"
#include "retriever/parent_document.hpp"
#include "retriever/self_query.hpp"
#include "retriever/time_weighted.hpp"
#include "support.hpp"

namespace kelvo::retriever {
namespace {

using namespace testing;

// A word holding a colon becomes a condition, split at its first colon, so k:v:w gives k and v:w.
// The other words are joined by single spaces. A lone colon gives an empty key and value, a
// repeated key stays as two conditions, and the ideographic space U+3000 separates words like any
// blank.
TEST(KeyValueParser, SplitsConditionsFromWords) {
  struct Case {
    std::string query;
    std::string text;
    std::vector<Condition> conditions;
  };
  const std::vector<Case> cases = {
      {"year:2020 status:open cats purr", "cats purr", {{"year", "2020"}, {"status", "open"}}},
      {"engine author:alice year:2021", "engine", {{"author", "alice"}, {"year", "2021"}}},
      {"  a\tb \u3000 c  ", "a b c", {}},
      {"   ", "", {}},
      {"a: : k:v:w k:x", "", {{"a", ""}, {"", ""}, {"k", "v:w"}, {"k", "x"}}},
  };
  for (const auto& c : cases) {
    const ParsedQuery p = KeyValueParser::parse_now(c.query);
    EXPECT_EQ(p.text, c.text) << c.query;
    EXPECT_EQ(p.conditions, c.conditions) << c.query;
  }
}

TEST(SelfQueryRetriever, RunsTheSearchTextAndKeepsMatchingMetadata) {
  // Each document probes one rule of the match: an extra key does no harm, the number 2020 does
  // not equal the string "2020", one wrong value is enough to drop a document, and metadata that
  // is a list or null meets no condition.
  auto base = std::make_shared<ScriptedRetriever>(Documents{
      doc("str", 1, "", {{"year", "2020"}, {"status", "open"}, {"extra", 1}}),
      doc("num", 2, "", {{"year", 2020}, {"status", "open"}}),
      doc("closed", 3, "", {{"year", "2020"}, {"status", "closed"}}),
      doc("list", 4, "", json::Value::array({1})),
      doc("null", 5),
      doc("empty", 6, "", {{"year", "2020"}, {"status", "open"}, {"a", ""}}),
  });
  SelfQueryRetriever sq(base, std::make_shared<KeyValueParser>());
  EXPECT_EQ(ids(retrieve(sq, "year:2020  cats status:open")), (std::vector<std::string>{"str", "empty"}));
  // The conditions are taken out before the base is asked, so it searches for the remaining word
  // alone.
  EXPECT_EQ(base->queries().back(), "cats");
  // An empty value has to be present as an empty string; documents that lack the key a do not
  // match.
  EXPECT_EQ(ids(retrieve(sq, "a:")), std::vector<std::string>{"empty"});
  // No conditions: everything, unchanged.
  EXPECT_EQ(retrieve(sq, "just  words").size(), 6u);
  // The double space is gone because the base receives the rejoined words even when there was no
  // condition to take out.
  EXPECT_EQ(base->queries().back(), "just words");
}

TEST(ParentDocumentRetriever, ReturnsEachParentOnceAtItsBestChild) {
  // Scores fall along the list, so the first child seen of a parent is also its best one.
  auto child = std::make_shared<ScriptedRetriever>(
      Documents{doc("orphan", 0.95f), doc("p1#1", 0.9f), doc("p2#0", 0.8f), doc("p1#0", 0.7f), doc("ghost#0", 0.6f),
                doc("ghost#1", 0.5f), doc("p3#0", 0.4f)});
  ParentDocumentRetriever pd(child);
  pd.add(doc("p1", 0, "old parent one"), {"p1#0"});
  pd.add(doc("p1", 0, "parent one", {{"k", 1}}), {"p1#1", "p1#0"});  // replaces the parent
  pd.add(doc("p2", 0, "parent two"), {"p2#0", "p3#0"});
  pd.add(doc("p3", 0, "parent three"), {"p3#0"});  // p3#0 now points here
  // Children mapped to a parent that was never given.
  pd.add(doc("tmp"), {});
  const auto got = retrieve(pd, "q");
  // p1 takes its place and 0.9 from p1#1, and p1#0 at 0.7 adds nothing. orphan and the two ghost
  // children belong to no added parent and are dropped. p3#0 was mapped to p2 first, but the later
  // mapping wins, so p3 appears with 0.4.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(got[0].text, "parent one");
  EXPECT_EQ(got[0].score, 0.9f);
  // Text and metadata come from the stored parent; only the score comes from the child.
  EXPECT_EQ(got[0].metadata, (json::Value{{"k", 1}}));
  EXPECT_EQ(got[1].score, 0.8f);
  EXPECT_EQ(got[2].score, 0.4f);
}

TEST(TimeWeightedRetriever, DecaysByAgeAndResorts) {
  const std::uint64_t now = 1'700'000'000'000;
  const std::int64_t day = 24 * 3'600'000;
  // The timestamps cover the edges: a day old, absent, ahead of the clock, written as a
  // floating-point number equal to now, too large for a signed 64-bit integer, and the smallest
  // such integer, where now minus the timestamp would overflow.
  auto base = std::make_shared<ScriptedRetriever>(Documents{
      doc("old", 1.0f, "", {{"ts_ms", static_cast<std::int64_t>(now) - day}}),
      doc("none", 0.9f),
      doc("future", 0.8f, "", {{"ts_ms", now + 5000}}),
      doc("exponent", 0.85f, "", {{"ts_ms", 1.7e12}}),
      doc("huge", 0.7f, "", {{"ts_ms", std::uint64_t{1} << 63}}),
      doc("ancient", 0.95f, "", {{"ts_ms", std::numeric_limits<std::int64_t>::min()}}),
  });
  // The clock is passed in, so the ages are exact and do not depend on when the test runs.
  TimeWeightedRetriever tw(base, 0.01f, [now] { return now; });
  const auto got = retrieve(tw, "q");
  // Only old and ancient lose score. The others keep theirs, a future timestamp earning no bonus,
  // which gives 0.9, 0.85, 0.8, 0.787, 0.7 and 0.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"none", "exponent", "future", "old", "huge", "ancient"}));
  // The rate applies per hour of age: one day is 24 hours, so the factor is exp(-0.24), about
  // 0.787.
  EXPECT_EQ(got[3].score, 1.0f * std::exp(-(0.01f * 24.0f)));
  EXPECT_NEAR(got[3].score, 0.787f, 0.001f);
  EXPECT_EQ(got[5].score, 0.0f);  // unimaginably old, not an overflow into the future

  // No decay: the scores stay but the result is still sorted.
  auto unsorted = std::make_shared<ScriptedRetriever>(Documents{doc("a", 0.1f), doc("b", 0.3f), doc("c", 0.3f)});
  TimeWeightedRetriever flat(unsorted, 0.0f, [now] { return now; });
  // b and c tie at 0.3 and keep the order of the base.
  EXPECT_EQ(ids(retrieve(flat, "q")), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(SentenceFilterCompressor, KeepsPiecesMentioningAQueryTerm) {
  const std::string text = "The cat sat. A dog ran. Cats purr.";
  struct Case {
    std::string query;
    std::string text;
    std::optional<std::string> want;
  };
  // Pieces end at a full stop and match when they contain a query term as a substring, whatever
  // the case, so "cat" finds both "Cats" and "concatenate". Kept pieces are rejoined with ". " and
  // the last one loses its stop. A query without a usable term, such as "?", keeps nothing.
  const std::vector<Case> cases = {
      {"cat", text, "The cat sat. Cats purr"},
      {"CAT", text, "The cat sat. Cats purr"},
      {"dog", text, "A dog ran"},
      {"bird", text, std::nullopt},
      {"?", text, std::nullopt},
      {"cat", "I concatenate strings", "I concatenate strings"},
      {"cat", "  no full stop cat  ", "no full stop cat"},
      {"dog", "no full stop cat", std::nullopt},
      {"ΣΑΣ", "Ο ΣΑΣ λόγος. άλλο", "Ο ΣΑΣ λόγος"},
  };
  for (const auto& c : cases) {
    auto got = SentenceFilterCompressor::compress_now(c.query, doc("d", 0.5f, c.text, {{"m", 1}}));
    // No value means that the document is to be dropped. The two sides must agree on this before
    // the wanted text is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.query << " / " << c.text;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.want);
    // Only the text may change; id, score and metadata have to survive the compression.
    EXPECT_EQ(got->id, "d");
    EXPECT_EQ(got->score, 0.5f);
    EXPECT_EQ(got->metadata, (json::Value{{"m", 1}}));
  }
}

TEST(TextRules, InvalidUtf8AndOddWhitespaceAreHandled) {
  // Whatever the bytes, the parser's words and conditions rebuild the query's non-blank
  // text, and the compressor keeps only pieces of the original text.
  const std::vector<std::string> texts = {"\xff:\xfe cat.\xc3", "a\u2028b:c\u00a0d", "..\x80..", "İ:ı ß.SS", ""};
  for (const auto& t : texts) {
    const ParsedQuery p = KeyValueParser::parse_now(t);
    // Spaces in the parsed text are the joints between words, so they are taken off to leave the
    // bytes of the words.
    std::size_t chars = p.text.size() - std::count(p.text.begin(), p.text.end(), ' ');
    // The one added per condition stands for its colon: b:c counts 1 + 1 + 1 = 3 bytes, the same
    // as the unsplit word.
    for (const auto& [k, v] : p.conditions) chars += k.size() + 1 + v.get<std::string>().size();
    std::size_t want = 0;
    for (auto w : text::split_whitespace(t)) want += w.size();
    EXPECT_EQ(chars, want) << t;
    // Every text also serves as the query for every other, so malformed bytes reach both sides of
    // the match.
    for (const auto& q : texts) {
      const Document d("d", t);
      auto kept = SentenceFilterCompressor::compress_now(q, d);
      if (kept) EXPECT_LE(kept->text.size(), d.text.size());
    }
  }
}

// Fails for the document with id b and passes the others through unchanged, so the error comes
// after a first document has already succeeded.
class FailingCompressor final : public DocumentCompressor {
 public:
  Task<Result<std::optional<Document>>> compress(std::string, Document doc) override {
    if (doc.id == "b") co_return AgentError::tool("cannot compress");
    co_return doc;
  }
};

TEST(ContextualCompressionRetriever, DropsAndShortensInBaseOrder) {
  auto base = std::make_shared<ScriptedRetriever>(
      Documents{doc("a", 0.2f, "The cat sat. A dog ran."), doc("b", 0.9f, "Only dogs."), doc("c", 0.5f, "Cats purr.")});
  ContextualCompressionRetriever cc(base, std::make_shared<SentenceFilterCompressor>());
  const auto got = retrieve(cc, "cat");
  // b is dropped although it scores highest, and a stays ahead of c despite its lower score:
  // compression never reorders.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(got[0].text, "The cat sat");
  EXPECT_EQ(got[1].text, "Cats purr");

  ContextualCompressionRetriever failing(base, std::make_shared<FailingCompressor>());
  auto r = run(failing.retrieve("cat", callable::CallContext::defaults()));
  // The error on b fails the whole call; a, already compressed by then, is not returned as a
  // partial result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tool invocation failed: cannot compress");
}

TEST(WrappingRetrievers, PassBaseFailuresThroughUnchanged) {
  auto bad = std::make_shared<ScriptedRetriever>();
  bad->fail_with("base down");
  // All four wrap the same failing base, and the expected message is the one the base gives, so a
  // wrapper may neither add a prefix nor turn the failure into an empty list.
  std::vector<RetrieverPtr> wrappers = {
      std::make_shared<SelfQueryRetriever>(bad, std::make_shared<KeyValueParser>()),
      std::make_shared<ParentDocumentRetriever>(bad),
      std::make_shared<TimeWeightedRetriever>(bad, 0.01f),
      std::make_shared<ContextualCompressionRetriever>(bad, std::make_shared<SentenceFilterCompressor>()),
  };
  for (const auto& w : wrappers) {
    auto r = run(w->retrieve("q", callable::CallContext::defaults()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "internal: base down");
  }
}

}  // namespace
}  // namespace kelvo::retriever
