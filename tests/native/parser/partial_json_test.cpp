/*
 * Holds two readers of cut-off JSON to the same answers: parse_partial_json, which takes the whole
 * text at once, and StreamingPartialJsonParser, which is fed chunks. A shared table fixes the
 * expected answer for known inputs, and it is run through the one-shot reader, through a single
 * feed and through several chunkings. Random documents then compare the two readers prefix by
 * prefix, with the one-shot reader as the reference. The last tests cover what only the stream
 * has: reuse of an unchanged answer, the end of the stream, and characters split between feeds.
 */
#include "parser/partial_json.hpp"

#include <random>

#include <gtest/gtest.h>

namespace kelvo::parser {
namespace {

// "-" stands for nothing.
std::string answer(const std::optional<json::Value>& v) { return v ? json::dump(*v) : "-"; }
// The readers return different holders, a shared pointer here and an optional above. Giving both
// the same text makes them comparable. A JSON string "-" would dump with its quotes, so the marker
// can't be confused with a value.
std::string answer(const std::shared_ptr<const json::Value>& v) { return v ? json::dump(*v) : "-"; }

struct Case {
  std::string text;
  std::string expected;
};

// nested(3) is "[[[", which a reader has to close with three brackets.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '['); }

// Built once and shared by three tests, so a new row is checked against both readers and in every
// chunking. An answer exists only if adding closers completes the text: {"a": 1 gains a brace, but
// [1, 2, would still end in a comma. With two complete values neither is the answer, while one
// complete value followed by a started or stray rest still counts. Nesting of 127 is accepted and
// 128 is refused.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Whole values, with or without surrounding space.
      {R"({"a": 1})", R"({"a":1})"},
      {" \n {\"a\": 1}\t ", R"({"a":1})"},
      {"12", "12"},
      {"\"abc\"", "\"abc\""},
      {"", "-"},
      {"   ", "-"},
      // Cut-off objects and arrays are closed innermost first.
      {R"({"a": 1)", R"({"a":1})"},
      {R"({"n": 12)", R"({"n":12})"},
      {R"([{"a": 1}, {"b": 2)", R"([{"a":1},{"b":2}])"},
      {R"({"a": [1, 2)", R"({"a":[1,2]})"},
      {R"({"a": [{"b": [1, {"c": 2)", R"({"a":[{"b":[1,{"c":2}]}]})"},
      {"[", "[]"},
      {"{", "{}"},
      {"[[[", "[[[]]]"},
      {R"({"a":1,"a":2)", R"({"a":2})"},
      {R"({"a":true)", R"({"a":true})"},
      {R"({"a":1e5)", R"({"a":100000.0})"},
      // Nothing to close yet.
      {R"({"a": "hel)", "-"},
      {"[1, 2,", "-"},
      {R"({"a")", "-"},
      {R"({"a":)", "-"},
      {R"({"a":tru)", "-"},
      {R"({"a":-)", "-"},
      {R"({"a":1.)", "-"},
      {R"({"a":1e)", "-"},
      {"\"abc", "-"},
      {"tru", "-"},
      // One complete value followed by the start of another.
      {R"({"a": 1}{"b":)", R"({"a":1})"},
      {R"({"a": 1}{"b": 2}{"c")", "-"},
      {R"({"a":1} x)", R"({"a":1})"},
      {"[1]  [2", "[1]"},
      {"[1] [2]", "-"},
      {R"({"a":1}])", R"({"a":1})"},
      {"[1, 2]]", "[1,2]"},
      {R"(prose {"a":1})", "-"},
      {"12 [1]", "-"},
      {"]", "-"},
      {"[}", "-"},
      // A backslash escapes only the byte after it.
      {R"(["a\\")", R"(["a\\"])"},
      {R"({"a": "x\\", "b": [1)", R"({"a":"x\\","b":[1]})"},
      {R"(["a\"b)", "-"},
      {R"(["a\"b")", R"(["a\"b"])"},
      {R"(["\u00e9)", "-"},
      {R"(["\u00e9")", R"(["é"])"},
      // The reader's own rules apply to every reading.
      {R"({"a":01)", "-"},
      {R"({"a":1e999)", "-"},
      {R"(["\x"])", "-"},
      {"[\"\x01\"]", "-"},
      {R"({"a" 1)", "-"},
      {R"([1 2)", "-"},
      // Unicode whitespace is trimmed at the ends, refused inside.
      {"\xc2\xa0{\"a\":1\xc2\xa0", R"({"a":1})"},
      {"[1\xc2\xa0]", "-"},
      {"[1\v", "[1]"},
      {"\xff", "-"},
      {"[1\xc2", "-"},
      {"{\"a\":1}\xc2", R"({"a":1})"},
      // The reader's nesting limit.
      {nested(127), std::string(127, '[') + std::string(127, ']')},
      {nested(128), "-"},
  };
  return all;
}

TEST(ParsePartialJson, Cases) {
  for (const Case& c : cases()) EXPECT_EQ(answer(parse_partial_json(c.text)), c.expected) << c.text;
}

TEST(StreamingPartialJson, WholeTextFedAtOnceAnswersLikeTheOneShotReading) {
  for (const Case& c : cases()) {
    // A fresh parser per row, since state from the previous text would carry over.
    StreamingPartialJsonParser p;
    EXPECT_EQ(answer(p.feed(c.text).value()), c.expected) << c.text;
  }
}

// Feeds `text` in the given chunk sizes (cycled) and compares every answer with the one-shot
// reading of the prefix fed so far.
void expect_same_answers(const std::string& text, const std::vector<std::size_t>& sizes) {
  StreamingPartialJsonParser p;
  std::size_t at = 0;
  // Sizes {1, 4, 2, 7} cut a 10-byte text into 1, 4, 2 and 3 bytes. The list must not be empty,
  // because k is taken modulo its length, and a list of zeros would never advance.
  for (std::size_t k = 0; at < text.size(); ++k) {
    std::size_t n = std::min(sizes[k % sizes.size()], text.size() - at);
    auto got = p.feed(std::string_view(text).substr(at, n)).value();
    // Advancing before the prefix is cut makes the reference include the chunk just fed.
    at += n;
    const std::string prefix = text.substr(0, at);
    const auto want = parse_partial_json(prefix);
    ASSERT_EQ(answer(got), answer(want)) << "prefix: " << prefix;
    // Equal answers mean want holds a value whenever got does, so both can be dereferenced. This
    // compares the values themselves, not just their dumped text.
    if (got) ASSERT_TRUE(json::strict_equal(*got, *want)) << prefix;
  }
  // For empty text the loop never runs, so this also checks finish on a parser that was never fed.
  auto final_value = p.finish();
  auto expected = parse_partial_json(text);
  ASSERT_EQ(final_value.has_value(), expected.has_value()) << text;
  if (expected) EXPECT_TRUE(json::strict_equal(*final_value, *expected));
}

TEST(StreamingPartialJson, EveryCaseInEveryChunking) {
  for (const Case& c : cases()) {
    // Size 1 splits escapes and multi-byte characters at every byte; size 16 takes many rows in
    // one feed.
    for (std::size_t size : {1, 2, 3, 5, 16}) expect_same_answers(c.text, {size});
    expect_same_answers(c.text, {1, 4, 2, 7});
  }
}

// Random documents, with and without damage, compared prefix by prefix with the one-shot
// reading. The generator leans on the places where the two could part: escapes, numbers,
// whitespace of every kind, stray closers, multi-byte characters and second values.
class Generator {
 public:
  // A fixed seed repeats the same documents on one standard library. Another may differ, because
  // the distribution's algorithm is not standardised.
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    if (pick(4) == 0) value(out, 0);
    return damage(out);
  }

 private:
  std::mt19937 rng_;

  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest unsigned value.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char* kSpaces[] = {"", "", " ", "\n", "\t ", "\r\n", "\xc2\xa0", "\v"};
    // One time in ten the draw covers all eight entries; otherwise it stops before the no-break
    // space and vertical tab, which JSON refuses inside a value.
    out += kSpaces[pick(pick(10) == 0 ? 8 : 6)];
  }

  void string(std::string& out) {
    static const char* kPieces[] = {"a", "bc", " ", "\\\\", "\\\"", "\\n", "\\u00e9", "\\ud83d\\ude00", "é", "[", "}", ",",
                                    ":", "\\u12", "\\q", "\x01", "\xe2\x82"};
    out.push_back('"');
    unsigned n = pick(5);
    // The first 13 pieces are valid in a string, the last four are broken on their own. One draw
    // in eight can reach them, so the order and both bounds must follow the table.
    for (unsigned i = 0; i < n; ++i) out += kPieces[pick(pick(8) == 0 ? 17 : 13)];
    out.push_back('"');
  }

  void number(std::string& out) {
    static const char* kNumbers[] = {"0", "7", "-3", "12.5", "1e5", "-0.25E-2", "18446744073709551616", "1e999", "01", "1."};
    // Same scheme: six ordinary numbers first, then four awkward ones, which one draw in six can
    // reach.
    out += kNumbers[pick(pick(6) == 0 ? 10 : 6)];
  }

  void value(std::string& out, int depth) {
    // The top level is always an array or object. Below depth 6 only scalars are drawn, which ends
    // the recursion, and kind 5 also goes one level deeper, so it ends too.
    unsigned kind = depth == 0 ? 3 + pick(2) : depth > 6 ? pick(3) : pick(6);
    switch (kind) {
      case 0: string(out); break;
      case 1: number(out); break;
      case 2: out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false"; break;
      case 3:
      case 4: {
        bool object = kind == 4;
        out.push_back(object ? '{' : '[');
        unsigned n = pick(6);
        for (unsigned i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          space(out);
          if (object) {
            string(out);
            space(out);
            out.push_back(':');
            space(out);
          }
          value(out, depth + 1);
          space(out);
        }
        out.push_back(object ? '}' : ']');
        break;
      }
      default: value(out, depth + 1);
    }
  }

  std::string damage(std::string s) {
    static const char* kBits[] = {"]", "}", "\"", "\\", ",", "[", "{", "x", "\xc2", "\xa0", " "};
    // Two documents in three stay undamaged; the others get one to three edits.
    unsigned n = pick(3) == 0 ? pick(3) + 1 : 0;
    for (unsigned i = 0; i < n && !s.empty(); ++i) {
      // The position may equal the length: an insert then appends, and an erase removes nothing.
      std::size_t at = pick(static_cast<unsigned>(s.size()) + 1);
      if (pick(3) == 0) {
        s.erase(at, 1);
      } else {
        s.insert(at, kBits[pick(11)]);
      }
    }
    return s;
  }
};

TEST(StreamingPartialJson, RandomDocumentsAnswerLikeTheOneShotReading) {
  Generator gen(20240601);
  // A separate engine for chunk sizes, so changing how they are drawn leaves the documents as they
  // were.
  std::mt19937 sizes_rng(7);
  for (int doc = 0; doc < 2000; ++doc) {
    std::string text = gen.document();
    std::vector<std::size_t> sizes;
    for (int k = 0; k < 5; ++k) sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 9)(sizes_rng));
    expect_same_answers(text, sizes);
    expect_same_answers(text, {1});
    // A failed ASSERT in the helper only returns from the helper. Without this check the loop
    // would go on and bury the first failing prefix.
    if (HasFatalFailure()) return;
  }
}

TEST(StreamingPartialJson, FeedingChunkByChunk) {
  StreamingPartialJsonParser p;
  EXPECT_EQ(answer(p.feed("").value()), "-");
  // A key without a value can't be completed by closers alone; the next feed supplies the value.
  EXPECT_EQ(answer(p.feed("{\"a\"").value()), "-");
  EXPECT_EQ(answer(p.feed(": 1").value()), R"({"a":1})");
  EXPECT_EQ(answer(p.feed(", \"b\": 2}").value()), R"({"a":1,"b":2})");
  EXPECT_EQ(json::dump(p.finish().value()), R"({"a":1,"b":2})");
}

TEST(StreamingPartialJson, AnUnchangedAnswerIsNotRebuilt) {
  StreamingPartialJsonParser p;
  auto first = p.feed(R"([1, {"k": [2]})").value();
  ASSERT_TRUE(first);
  // Compares pointers, not contents: whitespace must hand back the very same object.
  EXPECT_EQ(p.feed("  \n").value(), first);
  // Inside a string the answer is nothing, whatever the string's length.
  EXPECT_EQ(p.feed(R"(, "long)").value(), nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p.feed("text text ").value(), nullptr);
  auto closed = p.feed("\"").value();
  ASSERT_TRUE(closed);
  // The 100 feeds all belong to one string, so the array holds 1, the object and that string.
  EXPECT_EQ(closed->size(), 3u);
  // After a second value starts, only the first can still be the answer.
  StreamingPartialJsonParser q;
  auto only = q.feed(R"({"a":1} {"b": ")").value();
  ASSERT_TRUE(only);
  EXPECT_EQ(q.feed("more text").value(), only);
}

TEST(StreamingPartialJson, FinishEndsTheStream) {
  StreamingPartialJsonParser never_fed;
  auto empty = never_fed.finish();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, StreamError::Code::NoParseableContent);
  EXPECT_EQ(empty.error().to_agent_error().display(), "tool invocation failed: streaming json: no parseable content");
  // A failed finish ends the stream as well, so later calls report that it is finished, not that
  // content is lacking.
  EXPECT_TRUE(never_fed.finished());
  EXPECT_EQ(never_fed.feed("1").error().message(), "parser already finished");
  EXPECT_EQ(never_fed.finish().error().message(), "parser already finished");

  StreamingPartialJsonParser p;
  ASSERT_TRUE(p.feed("[1, 2").value());
  EXPECT_EQ(json::dump(p.finish().value()), "[1,2]");
  EXPECT_EQ(p.feed("]").error().code, StreamError::Code::AlreadyFinished);
}

TEST(StreamingPartialJson, SplitMultiByteCharacters) {
  // "[1" then a no-break space split across feeds: nothing while the character is open,
  // the closed array once it turns out to be trailing whitespace.
  StreamingPartialJsonParser p;
  EXPECT_EQ(answer(p.feed("[1").value()), "[1]");
  EXPECT_EQ(answer(p.feed("\xc2").value()), "-");
  EXPECT_EQ(answer(p.feed("\xa0").value()), "[1]");
  // The bracket turns the no-break space from trailing into inner whitespace, which JSON refuses,
  // so the earlier answer is withdrawn.
  EXPECT_EQ(answer(p.feed("]").value()), "-");
}

}  // namespace
}  // namespace kelvo::parser
