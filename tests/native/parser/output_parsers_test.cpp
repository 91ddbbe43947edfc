/*
 * Exercises the parsers that turn a model's reply text into values, giving literal replies to the
 * reader functions and comparing the outcome with literal text. A result is flattened to a string
 * first: JSON through json::dump on success, the displayed error on failure, so one expected
 * column can cover both. Error wording, including line and column, is therefore part of what these
 * tests pin down. The read functions are called directly, while the lifted parsers go through
 * parse, whose result needs run to produce it.
 */
#include "parser/output_parsers.hpp"

#include <gtest/gtest.h>

#include "parser/code_fence.hpp"
#include "../support/run_task.hpp"

namespace kelvo::parser {
namespace {

using kelvo::testing::run;

// Unwraps without checking, so fixture text passed here has to be valid JSON.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// An unexpected success becomes "<ok>", which shows up as a plain text mismatch instead of an
// access to an error that isn't there.
std::string failure(const Result<json::Value>& r) { return r ? std::string("<ok>") : r.error().display(); }

// The whole opening line goes, language tag included, so a one-line "```json [1]```" leaves
// nothing. Two backticks are not a fence and come back unchanged.
TEST(CodeFence, StripsOpeningAndClosingLines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"```json\n[1, 2]\n```", "[1, 2]"},
      {"  ```\n{\"a\": 1}\r\n```  ", "{\"a\": 1}"},
      {"```json\r\n[1]\r\n```", "[1]"},
      {"```\nline one\nline two", "line one\nline two"},  // no closing fence
      {"```json [1]```", ""},                            // one line: nothing remains
      {"```", ""},
      {"  [1]  ", "[1]"},
      {"``", "``"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_code_fence(c.in), c.out) << c.in;
}

// Nested markup stays as raw text, a repeated tag keeps its last value, and tags with attributes
// or self-closing tags don't count. Expected JSON lists keys in sorted order, as dump writes them:
// age precedes name although the input has name first.
TEST(XmlParser, ReadsFlatTags) {
  struct Case {
    const char* in;
    const char* out;  // JSON, or the failure text
  } cases[] = {
      {"<name>Alice</name><age> 30 </age>", R"({"age":"30","name":"Alice"})"},
      {"<a><b>x</b></a>", R"({"a":"<b>x</b>"})"},
      {"<a>1</a><a>2</a>", R"({"a":"2"})"},
      {"<a></a>", R"({"a":""})"},
      {"</x><a>1</a>", R"({"a":"1"})"},
      {"<open><a>1</a>", R"({"a":"1"})"},  // tags inside an unclosed element are still found
      {"<a k=\"v\">1</a><b/>", "tool invocation failed: xml parse: no tags found"},
      {"<a>x", "tool invocation failed: xml parse: no tags found"},
      {"no tags < here", "tool invocation failed: xml parse: no tags found"},
      {"<>e</>", R"({"":"e"})"},
  };
  for (const Case& c : cases) {
    auto r = XmlParser::read(c.in);
    if (r) {
      EXPECT_EQ(json::dump(*r), c.out) << c.in;
    } else {
      EXPECT_EQ(r.error().display(), c.out) << c.in;
    }
  }
}

// Columns count from 1: in "[1] extra" the e is the fifth character, and in "[1,]" the bracket
// after the comma is the fourth. Empty input reports column 0.
TEST(JsonParser, ReadsOneStrictValueAfterTheFence) {
  EXPECT_EQ(JsonParser::read("```json\n[1, 2]\n```").value(), j("[1,2]"));
  EXPECT_EQ(JsonParser::read("  [1, 2]  ").value(), j("[1,2]"));
  EXPECT_EQ(JsonParser::read("null").value(), json::Value(nullptr));
  EXPECT_EQ(failure(JsonParser::read("[1] extra")),
            "tool invocation failed: json parse: trailing characters at line 1 column 5");
  EXPECT_EQ(failure(JsonParser::read("")), "tool invocation failed: json parse: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(failure(JsonParser::read("oops")), "tool invocation failed: json parse: expected value at line 1 column 1");
  // The fence line swallows the array, so the reader sees empty text and gives the same error as
  // for "".
  EXPECT_EQ(failure(JsonParser::read("```json [1]```")),
            "tool invocation failed: json parse: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(failure(JsonParser::read("[1,]")), "tool invocation failed: json parse: trailing comma at line 1 column 4");
}

// Values stay strings, so 1 becomes "1", and only the first colon splits a line, which keeps 12:30
// whole.
TEST(YamlParser, ReadsKeyValueLines) {
  EXPECT_EQ(json::dump(YamlParser::read("# c\nname: Bob\ntime: 12:30\nnot a pair\n").value()),
            R"({"name":"Bob","time":"12:30"})");
  EXPECT_EQ(json::dump(YamlParser::read("a: 1").value()), R"({"a":"1"})");
  // The carriage return is dropped, the line with an empty key adds nothing, and the last line
  // decides a.
  EXPECT_EQ(json::dump(YamlParser::read("url: http://x.y/z\r\n  a:\n: v\na: 2").value()), R"({"a":"2","url":"http://x.y/z"})");
  // Text without a pair is a failure, not an empty object.
  EXPECT_EQ(failure(YamlParser::read("# only\n# comments")), "tool invocation failed: yaml parse: no key/value pairs");
  EXPECT_EQ(failure(YamlParser::read("")), "tool invocation failed: yaml parse: no key/value pairs");
}

// Blank pieces vanish wherever they stand, and an empty reply gives an empty list, not an error.
TEST(CommaListParser, SplitsTrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CommaListParser::read(" a, ,b ,"), (V{"a", "b"}));
  EXPECT_EQ(CommaListParser::read("a, ,b"), (V{"a", "b"}));
  EXPECT_EQ(CommaListParser::read(""), V{});
  EXPECT_EQ(CommaListParser::read("x"), V{"x"});
}

TEST(EnumParser, MatchesAsciiCaseInsensitivelyAndQuotesTheFailure) {
  // A match returns the configured spelling, not the reply's: "NO" gives "No".
  EnumParser p({"Yes", "No"});
  EXPECT_EQ(p.read("  yes ").value(), "Yes");
  EXPECT_EQ(p.read("NO").value(), "No");
  EXPECT_EQ(p.read("maybe").error().display(), R"(tool invocation failed: "maybe" not one of ["Yes", "No"])");
  // The reply is trimmed before it is quoted, so the newline is gone, and the inner quote is
  // escaped.
  EXPECT_EQ(p.read("a\"b\n").error().display(), R"(tool invocation failed: "a\"b" not one of ["Yes", "No"])");
  EXPECT_EQ(p.format_instructions(), "Reply with exactly one of: Yes, No");
  // Only ASCII letters fold; other characters must match byte for byte.
  EnumParser accents({"Été"});
  // É and é differ in their bytes, so this is refused; in the next check only T has to fold to t.
  EXPECT_FALSE(accents.read("éTé"));
  EXPECT_EQ(accents.read("ÉTé").value(), "Été");
  EnumParser none({});
  EXPECT_EQ(none.format_instructions(), "Reply with exactly one of: ");
  EXPECT_FALSE(none.read(""));
}

// A required entry that isn't a string is looked up as an empty name, hence the '' in the message.
// An integer must be written without a fraction, so 1.0 fails, and must fit signed 64 bits:
// 9223372036854775807 passes and one more is refused. A type of "number", a type that isn't a
// string, or a schema that isn't an object checks nothing.
TEST(JsonSchemaParser, ChecksTheTopLevelTypeOnly) {
  struct Case {
    const char* schema;
    const char* reply;
    const char* out;  // JSON or failure text
  } cases[] = {
      {R"({"type":"object","required":["a","b"]})", R"({"a":1})", "tool invocation failed: missing required field 'b'"},
      {R"({"type":"object","required":["a",5]})", R"({"a":1})", "tool invocation failed: missing required field ''"},
      {R"({"type":"object","required":["a"]})", R"({"a":{"deep":"unchecked"}})", R"({"a":{"deep":"unchecked"}})"},
      {R"({"type":"object"})", "[1]", "tool invocation failed: expected object"},
      {R"({"type":"array"})", "{}", "tool invocation failed: expected array"},
      {R"({"type":"string"})", "1", "tool invocation failed: expected string"},
      {R"({"type":"integer"})", "5", "5"},
      {R"({"type":"integer"})", "-5", "-5"},
      {R"({"type":"integer"})", "5.5", "tool invocation failed: expected integer"},
      {R"({"type":"integer"})", "1.0", "tool invocation failed: expected integer"},
      {R"({"type":"integer"})", "9223372036854775807", "9223372036854775807"},
      {R"({"type":"integer"})", "9223372036854775808", "tool invocation failed: expected integer"},
      {R"({"type":"number"})", "\"x\"", "\"x\""},
      {R"({"type":7})", "true", "true"},
      {"[]", "1", "1"},
      {R"({"type":"object"})", "oops", "tool invocation failed: json parse: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    JsonSchemaParser p(j(c.schema));
    auto r = p.read(c.reply);
    std::string got = r ? json::dump(*r) : r.error().display();
    EXPECT_EQ(got, c.out) << c.schema << " / " << c.reply;
  }
}

TEST(SchemaInstructions, RendersTheSchemaIndented) {
  EXPECT_EQ(schema_instructions(j(R"({"type":"object"})")),
            "Respond with JSON matching this schema:\n```\n{\n  \"type\": \"object\"\n}\n```");
  // The schema only shapes the instructions; read is static and never sees it.
  SchemaParser p = SchemaParser::for_schema(j(R"({"type":"object"})"));
  EXPECT_EQ(p.format_instructions(), schema_instructions(j(R"({"type":"object"})")));
  EXPECT_EQ(SchemaParser::read("[1]").value(), j("[1]"));  // nothing is checked
  EXPECT_EQ(failure(SchemaParser::read("x")), "tool invocation failed: schema parse: expected value at line 1 column 1");
}

// Lifting wraps a parser of lists or text so that it yields JSON values. Instructions and errors
// pass through with their wording intact.
TEST(Lifting, ListAndTextParsersBecomeValueParsers) {
  auto list = lift_list(std::make_shared<CommaListParser>());
  EXPECT_EQ(run(list->parse("x,y")).value(), j(R"(["x","y"])"));
  EXPECT_EQ(list->format_instructions(), "Reply with a comma-separated list of values.");
  auto choice = lift_text(std::make_shared<EnumParser>(std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(run(choice->parse(" yes ")).value(), json::Value("Yes"));
  EXPECT_EQ(run(choice->parse("maybe")).error().display(), R"(tool invocation failed: "maybe" not one of ["Yes", "No"])");
}

TEST(FormatInstructions, FixedTexts) {
  EXPECT_EQ(XmlParser().format_instructions(), "Wrap each field in matching XML tags, e.g. <name>Alice</name>.");
  EXPECT_EQ(JsonParser().format_instructions(), "Respond with a single valid JSON value.");
  EXPECT_EQ(YamlParser().format_instructions(), "Reply with one key: value pair per line.");
}

}  // namespace
}  // namespace kelvo::parser
