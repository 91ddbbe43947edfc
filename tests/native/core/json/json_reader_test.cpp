/*
 * Parses JSON texts and pins down what comes back: exact messages with line and column, the kind
 * picked for each number, decoded strings, the nesting limit, repeated keys and the positions a
 * document keeps. The larger checks are tables in which a row pairs an input with its expected
 * outcome and one test body parses and compares it. The number table also writes the value back
 * with dump, so it depends on the writer as much as on the reader. The last test slides special
 * bytes along a string to exercise scanning in blocks.
 */
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kelvo::json {
namespace {

struct BadText {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
  // Lets gtest print the input text as the parameter's value when a row fails.
  friend std::ostream& operator<<(std::ostream& os, const BadText& c) { return os << c.text; }
};

class ReaderErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(ReaderErrors, MessageAndPosition) {
  const auto& c = GetParam();
  auto r = parse(c.text);
  ASSERT_FALSE(r) << c.text;
  EXPECT_EQ(r.error().message, c.message) << c.text;
  EXPECT_EQ(r.error().line, c.line) << c.text;
  EXPECT_EQ(r.error().column, c.column) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        BadText{"", "EOF while parsing a value", 1, 0},
        BadText{"   ", "EOF while parsing a value", 1, 3},
        BadText{"\n\n", "EOF while parsing a value", 3, 0},
        BadText{"NaN", "expected value", 1, 1},
        BadText{"[1, NaN]", "expected value", 1, 5},
        BadText{"Infinity", "expected value", 1, 1},
        BadText{"[1] extra", "trailing characters", 1, 5},
        BadText{"1 2", "trailing characters", 1, 3},
        BadText{"{}\n  x", "trailing characters", 2, 3},
        BadText{"[", "EOF while parsing a list", 1, 1},
        BadText{"[1", "EOF while parsing a list", 1, 2},
        BadText{"[1,", "EOF while parsing a value", 1, 3},
        BadText{"[1 2]", "expected `,` or `]`", 1, 4},
        BadText{"[1,]", "trailing comma", 1, 4},
        BadText{"{", "EOF while parsing an object", 1, 1},
        BadText{"{\"a\"", "EOF while parsing an object", 1, 4},
        BadText{"{\"a\":1", "EOF while parsing an object", 1, 6},
        BadText{"{\"a\":1,", "EOF while parsing a value", 1, 7},
        BadText{"{\"a\" 1}", "expected `:`", 1, 6},
        BadText{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        BadText{"{\"a\":1,}", "trailing comma", 1, 8},
        BadText{"{1:2}", "key must be a string", 1, 2},
        BadText{"{\"a\":}", "expected value", 1, 6},
        BadText{"\"abc", "EOF while parsing a string", 1, 4},
        BadText{"\"a\\", "EOF while parsing a string", 1, 3},
        BadText{"\"\\x\"", "invalid escape", 1, 3},
        BadText{"\"\\u12G4\"", "invalid escape", 1, 6},
        BadText{"\"\\u12", "EOF while parsing a string", 1, 5},
        BadText{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        BadText{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        BadText{"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        BadText{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        BadText{"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
        BadText{"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
        BadText{"\"\xff\"", "invalid unicode code point", 1, 2},
        BadText{"\"\xc3\"", "invalid unicode code point", 1, 2},
        BadText{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},  // encoded surrogate
        BadText{"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},      // overlong
        BadText{"-", "EOF while parsing a value", 1, 1},
        BadText{"-x", "invalid number", 1, 2},
        BadText{"01", "invalid number", 1, 2},
        BadText{"1.", "EOF while parsing a value", 1, 2},
        BadText{"1.e5", "invalid number", 1, 3},
        BadText{"1e", "EOF while parsing a value", 1, 2},
        BadText{"1e+x", "invalid number", 1, 4},
        BadText{"1e400", "number out of range", 1, 5},
        BadText{"-1e400", "number out of range", 1, 6},
        BadText{"tru", "EOF while parsing a value", 1, 3},
        BadText{"trux", "expected ident", 1, 4},
        BadText{"\xef\xbb\xbf{}", "expected value", 1, 1}));

TEST(Reader, PositionTextOnlyWhenKnown) {
  EXPECT_EQ(parse("[1] extra").error().to_string(), "trailing characters at line 1 column 5");
  EXPECT_EQ(ParseError("bare", 0, 0).to_string(), "bare");
}

TEST(Reader, ValueThrowsWithPositionedText) {
  auto r = parse("x");
  try {
    (void)r.value();
    FAIL() << "expected a throw";
  } catch (const ParseException& e) {
    // The exception carries the position twice: worked into what(), and as separate fields in
    // error().
    EXPECT_STREQ(e.what(), "expected value at line 1 column 1");
    EXPECT_EQ(e.error().column, 1u);
  }
}

TEST(Reader, DepthLimit) {
  // Builds n opening brackets followed by n closing ones. With the default options 127 levels are
  // accepted, and the 128th opening bracket, at column 128, is the one refused.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto r = parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 128u);
  // Objects count towards the same limit.
  std::string mixed;
  // A repeat opens an object and an array inside it, so 64 repeats open 128 containers, one more
  // than the 127 accepted above.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_FALSE(parse(mixed + "1" + std::string(64, ']')));
  ReadOptions shallow;
  // The limit is the first depth refused, not the last allowed: with 2, "[1]" passes and "[[1]]"
  // does not, just as the default turns down the 128th level.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[1]", shallow));
  EXPECT_FALSE(parse("[[1]]", shallow));
  // Deep input never recurses past the limit, however long it is.
  EXPECT_EQ(parse(std::string(100000, '[')).error().message, "recursion limit exceeded");
}

// The written text is what dump gives for the parsed value, which may be spelled differently from
// the input: 1e2 comes back as 100.0.
struct NumberCase {
  std::string text;
  Value::value_t kind;
  std::string written;
  friend std::ostream& operator<<(std::ostream& os, const NumberCase& c) { return os << c.text; }
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, KindAndText) {
  const auto& c = GetParam();
  auto r = parse(c.text);
  ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
  EXPECT_EQ(r->type(), c.kind) << c.text;
  EXPECT_EQ(dump(*r), c.written) << c.text;
}

// Without a fraction or exponent a number is unsigned, or signed if it has a minus, so "-0" is a
// signed zero written as 0. One that does not fit 64 bits becomes a double, as
// 18446744073709551616 does, one past the unsigned maximum. Doubles keep a fraction or an exponent
// when written, so they read back as doubles; 1e15 is still spelled out, while 1e16 gets an
// exponent. Underflow is not an error: 1e-400 reads as 0.0, although 1e400 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    ::testing::Values(
        NumberCase{"0", Value::value_t::number_unsigned, "0"},
        NumberCase{"-0", Value::value_t::number_integer, "0"},
        NumberCase{"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
        NumberCase{"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
        NumberCase{"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
        NumberCase{"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
        NumberCase{"1180591620717411303424", Value::value_t::number_float, "1.1805916207174113e21"},
        NumberCase{"1.0", Value::value_t::number_float, "1.0"},
        NumberCase{"1e2", Value::value_t::number_float, "100.0"},
        NumberCase{"0.5", Value::value_t::number_float, "0.5"},
        NumberCase{"-0.0", Value::value_t::number_float, "-0.0"},
        NumberCase{"0.1", Value::value_t::number_float, "0.1"},
        NumberCase{"1e21", Value::value_t::number_float, "1e21"},
        NumberCase{"1e15", Value::value_t::number_float, "1000000000000000.0"},
        NumberCase{"1e16", Value::value_t::number_float, "1e16"},
        NumberCase{"1.5e300", Value::value_t::number_float, "1.5e300"},
        NumberCase{"0.00001", Value::value_t::number_float, "0.00001"},
        NumberCase{"1E-6", Value::value_t::number_float, "1e-6"},
        NumberCase{"1.5e-7", Value::value_t::number_float, "1.5e-7"},
        NumberCase{"1e-400", Value::value_t::number_float, "0.0"},
        NumberCase{"123.456", Value::value_t::number_float, "123.456"},
        // Correct rounding: the halfway case rounds to even.
        NumberCase{"9007199254740993", Value::value_t::number_unsigned, "9007199254740993"},
        NumberCase{"9007199254740993.0", Value::value_t::number_float, "9007199254740992.0"},
        NumberCase{"2.2250738585072011e-308", Value::value_t::number_float,
                   "2.225073858507201e-308"}));

TEST(Reader, StringsAndEscapes) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {"\"h\xc3\xa9llo \xf0\x9f\x98\x80\"", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
  }
}

TEST(Reader, ColumnsCountBytes) {
  // "é" is two bytes, so the stray x stands at byte column 7.
  auto r = parse("[\"\xc3\xa9\" x]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().column, 7u);
}

TEST(Reader, DuplicateKeys) {
  auto last = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last);
  // By default the last occurrence wins without an error, so a is 3.
  EXPECT_EQ(dump(*last), R"({"a":3,"b":2})");

  ReadOptions strict;
  strict.allow_duplicate_keys = false;
  auto r = parse("{\"a\":1,\n \"a\":3}", strict);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "duplicate field `a` at line 2 column 4");
  // Repeats are judged within one object, so an inner object may use a key of the outer one.
  EXPECT_TRUE(parse(R"({"a":{"a":1}})", strict));
}

TEST(Document, KeepsPositionsAndRepeats) {
  auto doc = parse_document("{\"a\": [1, {\"b\": true}],\n \"a\": [2],\n \"c\": \"x\"}");
  ASSERT_TRUE(doc);
  // Bound by reference, so find is asked about the document's own nodes and not about copies.
  const Value& root = doc->root();
  const auto* top = doc->source().find(root);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->start.column, 1u);
  EXPECT_EQ(top->end.line, 3u);
  EXPECT_EQ(top->end.column, 10u);
  // A repeat is recorded on the object that holds the key, at the closing quote of the later key,
  // the same spot the strict mode reports.
  ASSERT_EQ(top->repeats.size(), 1u);
  EXPECT_EQ(top->repeats[0].key, "a");
  EXPECT_EQ(top->repeats[0].at.line, 2u);
  EXPECT_EQ(top->repeats[0].at.column, 4u);
  // The value is the last occurrence, and its positions are the last occurrence's.
  const auto* a = doc->source().find(root["a"]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(root["a"], Value::parse("[2]"));
  EXPECT_EQ(a->start.line, 2u);
  const auto* c = doc->source().find(root["c"]);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->start.column, 7u);
  EXPECT_EQ(c->end.column, 9u);
  // Moving the document keeps node addresses valid.
  Document moved = std::move(*doc);
  EXPECT_NE(moved.source().find(moved.root()["c"]), nullptr);
}

TEST(StrictEqual, TellsIntegersFromDoubles) {
  EXPECT_FALSE(strict_equal(*parse("1"), *parse("1.0")));
  // The parser makes a plain 1 unsigned, while the right side is signed. Signed and unsigned
  // integers are equal when their values are; it is the step from integer to double that counts as
  // a difference.
  EXPECT_TRUE(strict_equal(*parse("1"), Value(std::int64_t{1})));
  EXPECT_TRUE(strict_equal(*parse("-1"), Value(std::int64_t{-1})));
  EXPECT_FALSE(strict_equal(*parse("[1,{\"a\":2}]"), *parse("[1,{\"a\":2.0}]")));
  EXPECT_TRUE(strict_equal(*parse("[1,{\"a\":2.5}]"), *parse("[1, {\"a\": 2.5}]")));
  EXPECT_FALSE(strict_equal(*parse("{\"a\":1}"), *parse("{\"b\":1}")));
  // Both sides have the same 64 bits but different values, so comparing bit patterns would wrongly
  // call them equal.
  EXPECT_FALSE(strict_equal(*parse("18446744073709551615"), Value(std::int64_t{-1})));
}

// Long strings are scanned many bytes at a time: whatever ends a plain run (a quote, an escape,
// a UTF-8 sequence, a control character, a byte no UTF-8 starts with) is found at every offset
// from the string's start, and an error is placed on its own column.
TEST(ReaderStrings, WhatEndsAPlainRunIsFoundAtEveryOffset) {
  struct Stop {
    std::string in;   // as written inside the string
    std::string out;  // as read
    // Null when the bytes are legal in a string; otherwise the message expected, and out is not
    // looked at.
    const char* error;
  };
  const Stop stops[] = {
      {"\\\"", "\"", nullptr},
      {"\\u00e9", "\xc3\xa9", nullptr},
      {"\xc3\xa9", "\xc3\xa9", nullptr},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
      {"\x7f", "\x7f", nullptr},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
  };
  for (const Stop& stop : stops) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      const std::string before(offset, 'a');
      // Tail lengths cycle through 0 to 18, so the distance from the stop to the closing quote
      // varies along with the offset.
      const std::string after(offset % 19, 'b');
      auto r = parse("\"" + before + stop.in + after + "\"");
      if (stop.error == nullptr) {
        ASSERT_TRUE(r) << offset << " " << stop.in;
        EXPECT_EQ(r->get<std::string>(), before + stop.out + after) << offset;
      } else {
        ASSERT_FALSE(r) << offset;
        EXPECT_EQ(r.error().message, stop.error) << offset;
        // The opening quote is column 1 and the run of a's fills the next columns, so the bad byte
        // stands at offset + 2: column 2 for offset 0, column 42 for offset 40.
        EXPECT_EQ(r.error().column, offset + 2) << offset;
      }
    }
  }
  std::string quoted(100, 'x');  // a string that ends exactly where a block would
  auto r = parse("[\"" + quoted + "\"," + "\"" + std::string(15, 'y') + "\"]");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].get<std::string>(), quoted);
  // The second string shows that reading resumes right behind the first one's closing quote, not
  // at the end of a scanned block.
  EXPECT_EQ((*r)[1].get<std::string>(), std::string(15, 'y'));
}

}  // namespace
}  // namespace kelvo::json
