#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/record.hpp"
#include "core/yaml.hpp"

namespace kelvo::yaml {
namespace {

struct Scalar {
  std::string yaml;
  std::string json;  // compact JSON of the value read
  friend std::ostream& operator<<(std::ostream& os, const Scalar& c) { return os << c.yaml; }
};

class CoreSchema : public ::testing::TestWithParam<Scalar> {};

TEST_P(CoreSchema, PlainAndQuotedScalars) {
  auto r = parse("v: " + GetParam().yaml);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& v = (*r)["v"];
  EXPECT_EQ(json::dump(v), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreSchema,
    ::testing::Values(
        Scalar{"", "null"}, Scalar{"~", "null"}, Scalar{"null", "null"}, Scalar{"Null", "null"},
        Scalar{"NULL", "null"}, Scalar{"nULL", "\"nULL\""},
        Scalar{"true", "true"}, Scalar{"True", "true"}, Scalar{"TRUE", "true"},
        Scalar{"false", "false"}, Scalar{"FALSE", "false"}, Scalar{"yes", "\"yes\""},
        Scalar{"on", "\"on\""},
        Scalar{"0", "0"}, Scalar{"-17", "-17"}, Scalar{"+17", "17"}, Scalar{"007", "7"},
        Scalar{"0x1F", "31"}, Scalar{"0o17", "15"}, Scalar{"0b11", "\"0b11\""},
        Scalar{"18446744073709551615", "18446744073709551615"},
        Scalar{"-9223372036854775808", "-9223372036854775808"},
        Scalar{"18446744073709551616", "1.8446744073709552e19"},
        Scalar{"1.5", "1.5"}, Scalar{"1.0", "1.0"}, Scalar{".5", "0.5"}, Scalar{"5.", "5.0"},
        Scalar{"-2.5e3", "-2500.0"}, Scalar{"1e3", "1000.0"}, Scalar{"+1.5E-2", "0.015"},
        Scalar{"1e999", "null"}, Scalar{".inf", "null"}, Scalar{"-.Inf", "null"},
        Scalar{".nan", "null"}, Scalar{".NaN", "null"},
        Scalar{"1_000", "\"1_000\""}, Scalar{"1.2.3", "\"1.2.3\""}, Scalar{"0x", "\"0x\""},
        Scalar{"'true'", "\"true\""}, Scalar{"\"1\"", "\"1\""}, Scalar{"''", "\"\""},
        Scalar{"\"null\"", "\"null\""}, Scalar{"!!str 12", "\"12\""}, Scalar{"!!str", "\"\""},
        Scalar{"!custom 12", "12"}, Scalar{"!x \"true\"", "\"true\""}, Scalar{"!x \"null\"", "\"null\""},
        Scalar{"!!int \"12\"", "\"12\""}, Scalar{"!!float '1.5'", "\"1.5\""}, Scalar{"!!int |-\n  12", "\"12\""},
        Scalar{"!x true", "true"}, Scalar{"hello world", "\"hello world\""},
        Scalar{"\"a\\tb\\u00e9\"", "\"a\\tb\xc3\xa9\""}));

// Texts this system has read from the start, with the values they read as: whatever reads
// the YAML must keep every one of them.
struct Reading {
  std::string yaml;
  std::string json;  // the value read, as JSON text
  friend std::ostream& operator<<(std::ostream& os, const Reading& c) { return os << c.yaml; }
};

class ValidYaml : public ::testing::TestWithParam<Reading> {};

TEST_P(ValidYaml, ReadsToItsValue) {
  auto r = parse(GetParam().yaml);
  ASSERT_TRUE(r) << r.error().to_string();
  auto want = json::parse(GetParam().json);
  ASSERT_TRUE(want) << GetParam().json;
  EXPECT_TRUE(json::strict_equal(*r, *want)) << json::dump(*r);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidYaml,
    ::testing::Values(
        // anchors and aliases
        Reading{"a: &x 1\nb: *x\n", R"({"a":1,"b":1})"},
        Reading{"a: &x [1, {b: 2}]\nc: *x\n", R"({"a":[1,{"b":2}],"c":[1,{"b":2}]})"},
        Reading{"&k a: 1\nb: *k\n", R"({"a":1,"b":"a"})"},
        Reading{"a: &x 1\nb: &x 2\nc: *x\n", R"({"a":1,"b":2,"c":2})"},
        Reading{"a: &e\nb: *e\n", R"({"a":null,"b":null})"},
        Reading{"s: &s {x: 1}\nt: *s\nu: [*s, *s]\n", R"({"s":{"x":1},"t":{"x":1},"u":[{"x":1},{"x":1}]})"},
        Reading{"[&a x, *a]\n", R"(["x","x"])"},
        Reading{"a: &x !!str 5\nb: *x\n", R"({"a":"5","b":"5"})"},
        Reading{"? &k [a]\n: 1\nb: *k\n", R"({"- a":1,"b":["a"]})"},
        Reading{"a: &n ~\n*n : b\n", R"({"a":null,"null":"b"})"},
        Reading{"a: &b true\n*b : x\n", R"({"a":true,"true":"x"})"},
        // merge keys are plain keys
        Reading{"base: &b {x: 1}\nd:\n  <<: *b\n  y: 2\n", R"({"base":{"x":1},"d":{"<<":{"x":1},"y":2}})"},
        // flow collections
        Reading{"{a: 1, b: [2, 3]}", R"({"a":1,"b":[2,3]})"},
        Reading{"[a, b, {c: d}]", R"(["a","b",{"c":"d"}])"},
        Reading{"[a, b, ]", R"(["a","b"])"},
        Reading{"{a: 1, }", R"({"a":1})"},
        Reading{"{a, b: c}", R"({"a":null,"b":"c"})"},
        Reading{"[a: b, c]", R"([{"a":"b"},"c"])"},
        Reading{"[\n  a,\n  b\n]\n", R"(["a","b"])"},
        Reading{"{\"a\": 1, \"b\": [true, null]}", R"({"a":1,"b":[true,null]})"},
        Reading{"{\"a\":1}", R"({"a":1})"},
        Reading{"a: [1,\n  2]\n", R"({"a":[1,2]})"},
        Reading{"a: [\n  1,\n  2,\n]\n", R"({"a":[1,2]})"},
        Reading{"---\nflow: [a,\nb,\nc]\n", R"({"flow":["a","b","c"]})"},
        // block collections
        Reading{"a:\n- 1\n- 2\n", R"({"a":[1,2]})"},
        Reading{"- - a\n  - b\n- c\n", R"([["a","b"],"c"])"},
        Reading{"- a: 1\n  b: 2\n- c: 3\n", R"([{"a":1,"b":2},{"c":3}])"},
        Reading{"-\n-\n", R"([null,null])"},
        Reading{"a:\n  - b\n  -\n    c: d\n", R"({"a":["b",{"c":"d"}]})"},
        Reading{"- ? a\n  : b\n", R"([{"a":"b"}])"},
        // keys
        Reading{"? a\n: b\n", R"({"a":"b"})"},
        Reading{"? [1, 2]\n: x\n", R"({"- 1\n- 2":"x"})"},
        Reading{"? |\n  block key\n: v\n", R"({"block key\n":"v"})"},
        Reading{"\"quoted key\": v\n", R"({"quoted key":"v"})"},
        Reading{"key with spaces: v\n", R"({"key with spaces":"v"})"},
        Reading{"\u65E5\u672C: \u8A9E\n", R"({"\u65e5\u672c":"\u8a9e"})"},
        Reading{"1.5: f\n", R"({"1.5":"f"})"},
        Reading{"0x10: h\n", R"({"16":"h"})"},
        Reading{"'null': n\n", R"({"null":"n"})"},
        Reading{"-1: m\n", R"({"-1":"m"})"},
        Reading{"{a: 1}: m\n", R"({"a: 1":"m"})"},
        // plain scalars over several lines
        Reading{"a: x\n  y\n  z\n", R"({"a":"x y z"})"},
        Reading{"v: plain\n  multi\n  line", R"({"v":"plain multi line"})"},
        Reading{"v: plain\n\n  gap", R"({"v":"plain\ngap"})"},
        Reading{"- x\n  y\n", R"(["x y"])"},
        Reading{"a: b:c\n", R"({"a":"b:c"})"},
        Reading{"a: http://x\n", R"({"a":"http://x"})"},
        Reading{"a: x#y\n", R"({"a":"x#y"})"},
        Reading{"a: [a#b]\n", R"({"a":["a#b"]})"},
        // quoted scalars
        Reading{"v: \"multi\n  line\n\n  quoted\"", R"({"v":"multi line\nquoted"})"},
        Reading{"v: 'multi\n  single\n\n  q'", R"({"v":"multi single\nq"})"},
        Reading{"v: 'it''s'", R"({"v":"it's"})"},
        Reading{"a: \"x\\\n  y\"\n", R"({"a":"xy"})"},
        Reading{"v: \"\\x41\\u00e9\\U0001F600\\t\\\\\\\"\\/\\ \"", R"({"v":"A\u00e9\ud83d\ude00\t\\\"/ "})"},
        Reading{"v: \"x\\_y\\Nz\\L\\P\"", R"({"v":"x\u00a0y\u0085z\u2028\u2029"})"},
        Reading{"a: ''\n", R"({"a":""})"},
        Reading{"a: \"q\" # c\n", R"({"a":"q"})"},
        Reading{"a: '''''''''''''x'\n", R"({"a":"''''''x"})"},
        Reading{"a: '\t'''' '\n", R"({"a":"\t'' "})"},
        Reading{"a: 'p''  \n  ''q'\n", R"({"a":"p' 'q"})"},
        Reading{"a: \"x\r\n\"\r\n", R"({"a":"x "})"},
        Reading{"a: 'x\r\n\r\n  y'\r\n", R"({"a":"x\ny"})"},
        // block scalars
        Reading{"v: |\n  lit\n", R"({"v":"lit\n"})"},
        Reading{"v: |-\n  lit\n", R"({"v":"lit"})"},
        Reading{"v: |+\n  lit\n\n", R"({"v":"lit\n\n"})"},
        Reading{"v: >\n  fold\n  ed\n", R"({"v":"fold ed\n"})"},
        Reading{"v: >-\n  a\n\n  b\n", R"({"v":"a\nb"})"},
        Reading{"v: |2\n   x\n  y\n", R"({"v":" x\ny\n"})"},
        Reading{"v: >\n  a\n    more\n  b\n", R"({"v":"a\n  more\nb\n"})"},
        Reading{"v: |\n\n  x\n", R"({"v":"\nx\n"})"},
        Reading{"v: |\n  x\n\n\n", R"({"v":"x\n"})"},
        Reading{"v: >1-\n  x\n", R"({"v":" x"})"},
        Reading{"v: | # c\n  x\n", R"({"v":"x\n"})"},
        Reading{"a: |\n  x\n# c\nb: 1\n", R"({"a":"x\n","b":1})"},
        Reading{"a: >\n  folded\n  text\n\n  para\nb: 1\n", R"({"a":"folded text\npara\n","b":1})"},
        Reading{"a: |+\n  lit\n\n\nb: 1\n", R"({"a":"lit\n\n\n","b":1})"},
        Reading{"a: |\n  x\n  ", R"({"a":"x\n"})"},
        Reading{"v: !!str |\n  12\n", R"({"v":"12\n"})"},
        Reading{"v: !x >\n  true\n", R"({"v":"true\n"})"},
        // comments
        Reading{"# head\na: 1 # trail\n# mid\nb: 2\n# tail\n", R"({"a":1,"b":2})"},
        Reading{"a: # c\n  1\n", R"({"a":1})"},
        Reading{"a:\n  # c\n  b: 1\n", R"({"a":{"b":1}})"},
        Reading{"key: value\n  # indented comment\n", R"({"key":"value"})"},
        Reading{"a: b\t# c\n", R"({"a":"b"})"},
        // document markers and directives
        Reading{"---\na: 1\n", R"({"a":1})"},
        Reading{"---\na: 1\n...\n", R"({"a":1})"},
        Reading{"--- a", R"("a")"},
        Reading{"--- |\n  x\n", R"("x\n")"},
        Reading{"%YAML 1.2\n---\na: 1\n", R"({"a":1})"},
        Reading{"%YAML 1.1\n---\na: 1\n", R"({"a":1})"},
        Reading{"a: 1\n...\n", R"({"a":1})"},
        Reading{"--- # c\na: 1\n", R"({"a":1})"},
        Reading{"---\n...\n", R"(null)"},
        Reading{"\n\n", R"(null)"},
        Reading{"  \n", R"(null)"},
        Reading{"a: 1\n...\n# c\n", R"({"a":1})"},
        // tags
        Reading{"%TAG !e! tag:e.com,2000:\n---\na: !e!foo x\n", R"({"a":"x"})"},
        Reading{"%TAG ! tag:e.com,2000:\n--- !foo x\n", R"("x")"},
        Reading{"--- !!map\na: 1\n", R"({"a":1})"},
        Reading{"!t\n- 1\n", R"([1])"},
        Reading{"a: !!binary aGVsbG8=\n", R"({"a":"aGVsbG8="})"},
        Reading{"a: !!set {x, y}\n", R"({"a":{"x":null,"y":null}})"},
        Reading{"v: !<tag:x> 5", R"({"v":5})"},
        Reading{"v: ! 12", R"({"v":"12"})"},
        Reading{"v: !!int 12", R"({"v":12})"},
        Reading{"v: !!float 1", R"({"v":1})"},
        Reading{"v: !!null ~", R"({"v":null})"},
        Reading{"a: !!str\nb: !t\n", R"({"a":"","b":null})"},
        Reading{"a: 2001-12-14t21:59:43.10-05:00\n", R"({"a":"2001-12-14t21:59:43.10-05:00"})"},
        // numbers, booleans and nulls
        Reading{"v: -0", R"({"v":0})"},
        Reading{"v: 0xff", R"({"v":255})"},
        Reading{"v: 0o8", R"({"v":"0o8"})"},
        Reading{"v: -9223372036854775809", R"({"v":-9.223372036854776e+18})"},
        Reading{"v: 123456789012345678901234567890", R"({"v":1.2345678901234568e+29})"},
        Reading{"v: 0x10000000000000000", R"({"v":"0x10000000000000000"})"},
        Reading{"v: -1e999", R"({"v":null})"},
        Reading{"v: 1e-999", R"({"v":0.0})"},
        Reading{"v: +.INF", R"({"v":null})"},
        Reading{"v: -.nan", R"({"v":"-.nan"})"},
        Reading{"v: 0777", R"({"v":777})"},
        Reading{"v: -0x1", R"({"v":"-0x1"})"},
        Reading{"v: Infinity", R"({"v":"Infinity"})"},
        Reading{"v: tRUE", R"({"v":"tRUE"})"},
        Reading{"v: off", R"({"v":"off"})"},
        Reading{"v: 2001-12-14", R"({"v":"2001-12-14"})"},
        Reading{"v: 12:30:00", R"({"v":"12:30:00"})"},
        Reading{"[~, null, '', ]\n", R"([null,null,""])"},
        Reading{"a: 1\nb:\n", R"({"a":1,"b":null})"},
        // white space and line ends
        Reading{"a: 1\r\nb: 2\r\n", R"({"a":1,"b":2})"},
        Reading{"a:\tb\n", R"({"a":"b"})"},
        Reading{"a: x\ty\n", R"({"a":"x\ty"})"},
        Reading{"a: [1,\t2]\n", R"({"a":[1,2]})"},
        Reading{"- a\n-\tb\n", R"(["a","b"])"},
        Reading{"\uFEFFa: 1\n", R"({"a":1})"},
        Reading{"a: 'b'   \n", R"({"a":"b"})"},
        Reading{"a:    b   \n", R"({"a":"b"})"},
        Reading{"\n\na: b\n", R"({"a":"b"})"}));

// Readings the YAML 1.2 rules fix and an earlier reader got wrong.
INSTANTIATE_TEST_SUITE_P(
    Conformant, ValidYaml,
    ::testing::Values(
        // a quoted scalar of only line breaks and indentation folds to one line feed
        Reading{"e: '\n\n  '", R"({"e":"\n"})"}, Reading{"e: \"\n\n  \"", R"({"e":"\n"})"},
        // a last line of spaces beyond the indentation is content, with or without a final
        // line feed; so is a block scalar's last line at the end of the text
        Reading{"foo: |\n  x\n   ", R"({"foo":"x\n \n"})"},
        Reading{"foo: |\n  x\n   \n", R"({"foo":"x\n \n"})"},
        Reading{"a: |\n  x", R"({"a":"x\n"})"}, Reading{"a: |+\n  x", R"({"a":"x\n"})"},
        Reading{"a: >\n  x", R"({"a":"x\n"})"}, Reading{"a: |-\n  x", R"({"a":"x"})"},
        // "+" keeps every trailing line break
        Reading{"v: >+\n  a\n\n", R"({"v":"a\n\n"})"},
        // an explicit key left empty is null, its value the one after ":"
        Reading{"?\n: z\n", R"({"null":"z"})"},
        // an empty block scalar at the end of the text
        Reading{"d: |\n", R"({"d":""})"}, Reading{"- |+\n- >\n", R"(["",""])"},
        // in a flow mapping a quoted key's ":" may start the next line
        Reading{"{\"key\"\n: value}\n", R"({"key":"value"})"},
        Reading{"{ \"key\"\n  :value }\n", R"({"key":"value"})"},
        // a carriage return alone breaks lines too
        Reading{"a: 1\rb: 2\r", R"({"a":1,"b":2})"}));

// An empty block scalar ends at the first line indented no deeper than the collection that
// holds it, at every depth: the entries after it stay entries. What "+" keeps is the empty
// lines before that line.
INSTANTIATE_TEST_SUITE_P(
    EmptyBlockScalars, ValidYaml,
    ::testing::Values(
        Reading{"k:\n  s: |\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: >\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: |-\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: >-\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: |+\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: >+\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: |+\n\n  c: 1\n", R"({"k":{"c":1,"s":"\n"}})"},
        Reading{"k:\n  s: >+\n  \n \n  c: 1\n", R"({"k":{"c":1,"s":"\n\n"}})"},
        Reading{"k:\n  s: |\n\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: |\n  # c\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: >+\n  # c\n\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  s: | # note\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"a:\n  k:\n    s: |\n    c: 1\n", R"({"a":{"k":{"c":1,"s":""}}})"},
        Reading{"x:\n- s: |\n  c: 1\n", R"({"x":[{"c":1,"s":""}]})"},
        Reading{"x:\n  - s: >-\n    c: 1\n", R"({"x":[{"c":1,"s":""}]})"},
        Reading{"x:\n  - |\n  - y\n", R"({"x":["","y"]})"},
        Reading{"x:\n  - |+\n\n  - y\n", R"({"x":["\n","y"]})"},
        Reading{"- - |\n  - y\n", R"([["","y"]])"},
        Reading{"k:\n  x:\n  - >\n  - y\n", R"({"k":{"x":["","y"]}})"},
        Reading{"k:\n  s: |\n  t: >\n  u: |-\n  c: 1\n", R"({"k":{"c":1,"s":"","t":"","u":""}})"},
        Reading{"k:\n  s: |\n  c: |\nd: 1\n", R"({"d":1,"k":{"c":"","s":""}})"},
        Reading{"k:\n  &a s: |\n  c: *a\n", R"({"k":{"c":"s","s":""}})"},
        Reading{"k:\n  s: &v |\n  c: *v\n", R"({"k":{"c":"","s":""}})"},
        Reading{"k:\n  s: !!str |\n  c: 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  \"s\": |\n  'c': 1\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k:\n  ? |\n  : 1\n", R"({"k":{"":1}})"},
        Reading{"  s: |\n  c: 1\n", R"({"c":1,"s":""})"},
        Reading{"k:\r\n  s: |\r\n  c: 1\r\n", R"({"k":{"c":1,"s":""}})"},
        Reading{"k: {a: 1}\nl:\n  - |\n  - {b: 2}\n", R"({"k":{"a":1},"l":["",{"b":2}]})"},
        Reading{"k:\n  s: |\n", R"({"k":{"s":""}})"},
        // what only looks like an empty block scalar stays as it was
        Reading{"doc: |\n  k:\n    s: |\n    c: 1\n", R"({"doc":"k:\n  s: |\n  c: 1\n"})"},
        Reading{"q: \"a\n  s: |\n  c\"\n", R"({"q":"a s: | c"})"},
        Reading{"k:\n  s: |\n    x\n  c: 1\n", R"({"k":{"c":1,"s":"x\n"}})"}));

// A block scalar whose header stands on a line of its own is indented as its first line of
// text is, whatever the header's own indentation, its tag or its chomping.
INSTANTIATE_TEST_SUITE_P(
    HeadersOnTheirOwnLine, ValidYaml,
    ::testing::Values(
        Reading{"k:\n  |\n  c\n   t\n", R"({"k":"c\n t\n"})"},
        Reading{"k:\n    |\n  c\n   t\n", R"({"k":"c\n t\n"})"},
        Reading{"k:\n  >\n  c\n   t\n", R"({"k":"c\n t\n"})"},
        Reading{"-\n  |-\n  c: |\n   text\n   text\n", R"(["c: |\n text\n text"])"},
        Reading{"a:\n  e30:\n    !!str |\n    k: v\n    text\n  e31: 1\n", R"({"a":{"e30":"k: v\ntext\n","e31":1}})"},
        Reading{"- a:\n    |\n    x\n     y\n", R"([{"a":"x\n y\n"}])"},
        Reading{"k: !!str\n  |\n  c\n   t\n", R"({"k":"c\n t\n"})"},
        Reading{"&k a:\n  |+\n  x\n   y\n\nb: 1\n", R"({"a":"x\n y\n\n","b":1})"},
        Reading{"- &b\n  |+\n  - z\n   c: |\n  -\n", R"(["- z\n c: |\n-\n"])"},
        Reading{"k:\n  |\n   c\n    t\n", R"({"k":"c\n t\n"})"},
        Reading{"k:\n  |\n  c\n  t\n", R"({"k":"c\nt\n"})"}));

// Block scalars read from their own lines: an empty line before a more indented one in a
// folded scalar, and a scalar at the top level whose header is indented, follows a tag or an
// anchor, or whose text is not indented.
INSTANTIATE_TEST_SUITE_P(
    BlockScalarLines, ValidYaml,
    ::testing::Values(
        Reading{"k: >\n  text\n\n   x\n", R"({"k":"text\n\n x\n"})"},
        Reading{"k: >\n  a\n  b\n\n\n   x\n  c\n", R"({"k":"a b\n\n\n x\nc\n"})"},
        Reading{"- >-\n  a\n\n   b\n- 1\n", R"(["a\n\n b",1])"},
        Reading{">\n a\n\n  b\n", R"("a\n\n b\n")"},
        Reading{" |\n a\n  b\n", R"("a\n b\n")"},
        Reading{"  |\n  a\n   \n   \n   b\n", R"("a\n \n \n b\n")"},
        Reading{"&x |\n a\n  b\n", R"("a\n b\n")"},
        Reading{"!!str >\n a\n b\n", R"("a b\n")"},
        Reading{"---\n |-\n a\n  b\n", R"("a\n b")"},
        Reading{"  |\n a\n  b\n", R"("a\n b\n")"},
        Reading{"--- |\n- z\nk: v\n  - z\n", R"("- z\nk: v\n  - z\n")"},
        Reading{"--- >\na\nb\n\n c\n", R"("a b\n\n c\n")"},
        Reading{"  |\n  : &b1 >\n    c: |\n    text\n", R"(": &b1 >\n  c: |\n  text\n")"}));

// A long run of empty block scalars in one mapping: each ends where the next entry begins.
TEST(Yaml, ARunOfEmptyBlockScalarsKeepsEveryEntry) {
  std::string text = "k:\n";
  for (int i = 0; i < 2000; ++i) text += "  k" + std::to_string(i) + (i % 2 ? ": >-\n" : ": |\n");
  text += "  end: 1\n";
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& k = (*r)["k"];
  ASSERT_EQ(k.size(), 2001u);
  EXPECT_EQ(k["k0"], "");
  EXPECT_EQ(k["k1999"], "");
  EXPECT_EQ(k["end"], 1u);
  // The same with collections as keys, and inside a literal block, where such lines are text.
  std::string flow = "k:\n";
  for (int i = 0; i < 200; ++i) flow += "  [k" + std::to_string(i) + ", {a: \"]\"}]: |\n";
  auto f = parse(flow + "  end: 1\n");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->at("k").size(), 201u);
  std::string literal = "doc: |\n  k:\n", inner = "k:\n";
  for (int i = 0; i < 200; ++i) {
    literal += "    k" + std::to_string(i) + ": |\n";
    inner += "  k" + std::to_string(i) + ": |\n";
  }
  auto l = parse(literal + "end: 1\n");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->at("doc"), inner);
  EXPECT_EQ(l->at("end"), 1u);
}

// Front matter is cut before its last line break: an empty block scalar there reads the same.
TEST(Yaml, AnEmptyBlockScalarInFrontMatterReadsTheSame) {
  ReadOptions cut;
  cut.last_line_break_cut = true;
  for (const char* text : {"k:\n  s: |\n  c: 1", "k:\n  s: |+\n\n  c: x"}) {
    auto r = parse(text, cut);
    ASSERT_TRUE(r) << text << r.error().to_string();
    EXPECT_TRUE((*r)["k"].contains("c")) << text << json::dump(*r);
  }
}

// A text cut short (a file truncated mid-write, front matter missing its last lines) must not
// read as if it were whole.
TEST(Yaml, TextsThatBreakOffAreRefused) {
  for (const char* text : {"key: \"missing closing quote\n", "key: \"missing closing quote\n\n",
                           "key: 'missing closing quote\n", "enabled: true\nmodel gpt-4\n",
                           "enabled: true\nmodel gpt-4", "a:\n  b: 1\n  c\n", "- a\n- b: [1\n"}) {
    auto r = parse(text);
    EXPECT_FALSE(r) << text << " read as " << json::dump(*r);
    EXPECT_FALSE(parse_all(text)) << text;
  }
  auto quote = parse("key: \"missing closing quote\n");
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().line, 1u);
  auto line = parse("enabled: true\nmodel gpt-4\n");
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().line, 2u);
}

// The parser crashes on tabs in texts with explicit keys, in shapes that fuzzing keeps finding;
// such texts are refused before it sees them, at their first tab. A tab without an explicit key,
// or a "?" that cannot be one, still reads.
TEST(Yaml, TabsInTextsWithExplicitKeysAreRefused) {
  const std::pair<const char*, std::size_t> refused[] = {
      {"? a:\t- b\n", 5}, {"? -:\t-", 5}, {"?\n  a:\t- b\n", 5}, {"x:\n  ? a:\t\t-\n", 7},
      {"? a: \t|\n    x\n", 6}, {"? ::\t::", 5}, {"? a\t:\t>\n", 4}, {"? a:\t[b]\n", 5},
      {"? x\n: a\t- b\n", 4}, {"k:\t|\n  x\n? y\n", 3},
      // found by fuzzing, each a crash when the parser was destroyed
      {"? '''\r''''\r\r'\r ?'' ? ::\t:-", 10}, {":2  : \t: : 2 : :  ? ?0 ?   : \t\t\t:", 7},
      {"?\t\t\r---\r---\r\r\t---:\t:'4  -:?", 2}, {"[? a, b:\t]", 9},
      {"- ? tru [[T:\t:'", 13}, {"a: x\n[b, ? c]\t\n", 9}, {"{a: 1,? b}\t", 11}};
  for (const auto& [text, column] : refused) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "a tab in a text with an explicit key is not supported") << text;
    EXPECT_EQ(r.error().column, column) << text;
  }
  auto lines = parse("a: 1\r? b\n:\tc\n");
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().line, 3u);  // a lone carriage return ends a line
  const std::pair<const char*, const char*> read[] = {
      {"k:\t|\n  x\n", R"({"k":"x\n"})"},
      {"q: Why? Because\t!\n", R"({"q":"Why? Because\t!"})"},
      {"u: a?b\tc\n", R"({"u":"a?b\tc"})"},
      {"title: What is this ? A guide\nnote: a\tb\n", R"({"note":"a\tb","title":"What is this ? A guide"})"},
      {"q: \"? x\"\t# is it ? yes\n", R"({"q":"? x"})"},
      {"l: [a ? b]\t\n", R"({"l":["a ? b"]})"},
      {"? x\n: y\n", R"({"x":"y"})"},
  };
  for (const auto& [text, want] : read) {
    auto r = parse(text);
    ASSERT_TRUE(r) << text << r.error().to_string();
    EXPECT_EQ(json::dump(*r), want) << text;
  }
}

TEST(Yaml, NestingIsCapped) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(499)));
  EXPECT_TRUE(parse(nested(512)));
  auto deep = parse(nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  std::string block;
  for (std::size_t i = 0; i < 600; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(parse(block).error().message, "recursion limit exceeded");
}

// Record readers point at a value's first character: its anchor, its tag, its quote or its
// block indicator (even with a "|" in the comment after it), where the alias stands.
TEST(Yaml, NodesStartAtTheirFirstCharacter) {
  auto doc = parse_document("a: \"q\"\nb: |  # c|x\n  text\nc: &n !t 'v'\nd: *n\ne: >-\n  f\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const std::pair<const char*, json::Position> expected[] = {
      {"a", {1, 4}}, {"b", {2, 4}}, {"c", {4, 4}}, {"d", {5, 4}}, {"e", {6, 4}}};
  for (const auto& [key, at] : expected) {
    const auto* node = doc->source().find(doc->root()[key]);
    ASSERT_NE(node, nullptr) << key;
    EXPECT_EQ(node->start.line, at.line) << key;
    EXPECT_EQ(node->start.column, at.column) << key;
  }
}

TEST(Yaml, AQuotedKeyIsAStringKeyWhateverItsTag) {
  auto doc = parse_document("!!int \"7\": tagged\n!x 'true': too\n8: plain\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(json::dump(doc->root()), R"({"7":"tagged","8":"plain","true":"too"})");
  EXPECT_EQ(doc->source().find(doc->root())->non_string_keys, std::vector<std::string>{"8"});
}

TEST(Yaml, Structures) {
  auto r = parse("b:\n  - 1\n  - x: [a, 'b']\n    y: {}\na: []\n1: one\ntrue: t\n~: n\n[1, 2]: s\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::dump(*r),
            R"({"- 1\n- 2":"s","1":"one","a":[],"b":[1,{"x":["a","b"],"y":{}}],"null":"n","true":"t"})");
}

TEST(Yaml, Documents) {
  EXPECT_TRUE(parse("")->is_null());
  EXPECT_TRUE(parse("# only a comment\n")->is_null());
  EXPECT_TRUE(parse("---\n")->is_null());
  auto two = parse("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message,
            "deserializing from YAML containing more than one document is not supported");
  auto all = parse_all("a: 1\n---\nb: 2\n--- 3\n");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2], json::Value(3u));
  EXPECT_EQ(parse_all("")->size(), 0u);
}

TEST(Yaml, SyntaxErrorsCarryPositions) {
  auto r = parse("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(r);
  EXPECT_GT(r.error().line, 0u);
  EXPECT_FALSE(r.error().message.empty());
  // A stray flow indicator where a node should start is refused, not read as an endless
  // stream of empty documents.
  for (const char* text : {",", ",a", "[a],", "\n, x"}) {
    auto stray = parse_all(text);
    ASSERT_FALSE(stray) << text;
    EXPECT_FALSE(parse(text)) << text;
  }
  auto not_utf8 = parse("a: 1\nb: x\xfe\xff\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "invalid UTF-8 at line 2 column 5");
  EXPECT_TRUE(parse("\xef\xbb\xbf" "a: 1\n"));  // a UTF-8 byte-order mark is fine
  // Control characters are refused: YAML text is printable.
  auto nul = parse(std::string("a: b\n\0NUD", 9));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "control characters are not allowed at line 2 column 1");
  EXPECT_FALSE(parse(std::string("\x01\0\0\0", 4) + "a: b\n"));
  EXPECT_FALSE(parse("a: \xc2\x80\n"));
  EXPECT_TRUE(parse("a:\tb\r\n"));
  auto bad = parse("a: b: c\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 1u);
}

TEST(Yaml, DuplicateKeys) {
  auto r = parse("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "duplicate field `a` at line 3 column 1");
  ReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto last = parse("a: 1\na: 3\n", lenient);
  ASSERT_TRUE(last);
  EXPECT_EQ(json::dump(*last), R"({"a":3})");
}

// A key repeats when it is the same YAML value again: the same type (and tag) and the same
// value once resolved, however it is written. Different values whose texts are the same make
// no repeat; the later entry wins.
TEST(Yaml, OnlyTheSameKeyValueRepeats) {
  const std::pair<const char*, const char*> repeats[] = {
      {"1: a\n1: b\n", "duplicate field `1` at line 2 column 1"},
      {"1: a\n0x1: b\n", "duplicate field `1` at line 2 column 1"},
      {"1.5: a\n15e-1: b\n", "duplicate field `1.5` at line 2 column 1"},
      {"~: a\nnull: b\n", "duplicate field `null` at line 2 column 1"},
      {"true: a\nTrue: b\n", "duplicate field `true` at line 2 column 1"},
      {"a: 1\n\"a\": 2\n", "duplicate field `a` at line 2 column 1"},
      {"!!str 1: a\n'1': b\n", "duplicate field `1` at line 2 column 1"},
      {"!x a: 1\n!x a: 2\n", "duplicate field `a` at line 2 column 1"},
      {"[1]: a\n[1]: b\n", "duplicate field `- 1` at line 2 column 1"},
      {"x: &k 1\n*k : a\n1: b\n", "duplicate field `1` at line 3 column 1"},
      {"'null': c\nnull: b\n~: a\n", "duplicate field `null` at line 3 column 1"},
  };
  for (const auto& [text, message] : repeats) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text << " read as " << json::dump(*r);
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
  const std::pair<const char*, const char*> distinct[] = {
      {"1: a\n\"1\": b\n", R"({"1":"b"})"},       {"\"1\": b\n1: a\n", R"({"1":"a"})"},
      {"true: a\n\"true\": b\n", R"({"true":"b"})"}, {"'true': b\ntrue: a\n", R"({"true":"a"})"},
      {"~: a\n\"null\": b\n", R"({"null":"b"})"},    {"'null': c\n~: a\n", R"({"null":"a"})"},
      {"\"- 1\": s\n[1]: q\n", R"({"- 1":"q"})"},    {"!x a: 1\na: 2\n", R"({"a":2})"},
      {"!x 1: a\n1: b\n", R"({"1":"b"})"},
  };
  for (const auto& [text, want] : distinct) {
    auto r = parse(text);
    ASSERT_TRUE(r) << text << " " << r.error().to_string();
    EXPECT_EQ(json::dump(*r), want) << text;
  }
  // With repeats allowed, only a real repeat is recorded for the record readers.
  ReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto doc = parse_document("1: a\n'1': b\nc: 1\nc: 2\n", lenient);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* top = doc->source().find(doc->root());
  ASSERT_EQ(top->repeats.size(), 1u);
  EXPECT_EQ(top->repeats[0].key, "c");
}

// Readers that keep only string keys keep the string-keyed entry of two that end with the
// same text, whichever of them comes later.
TEST(Yaml, TheStringKeyedEntryOfASharedTextIsKept) {
  struct Case {
    const char* yaml;
    const char* value;                      // the value read: the later entry wins
    std::vector<std::string> non_string;    // keys whose winning entry is not string-keyed
    const char* string_entries;             // the string-keyed entries the later ones replaced
  };
  const Case cases[] = {
      {"'1': s\n1: n\n", R"({"1":"n"})", {"1"}, R"({"1":"s"})"},
      {"1: n\n'1': s\n", R"({"1":"s"})", {}, R"({})"},
      {"\"true\": s\ntrue: n\n", R"({"true":"n"})", {"true"}, R"({"true":"s"})"},
      {"'null': s\n~: n\nz: 1\n", R"({"null":"n","z":1})", {"null"}, R"({"null":"s"})"},
      {"'1': s\n1: n\n!x 1: m\n", R"({"1":"m"})", {"1"}, R"({"1":"s"})"},
      {"'1': s\n1: n\n!x '1': t\n", R"({"1":"t"})", {}, R"({})"},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(c.yaml);
    ASSERT_TRUE(doc) << c.yaml << doc.error().to_string();
    EXPECT_EQ(json::dump(doc->root()), c.value) << c.yaml;
    const auto* node = doc->source().find(doc->root());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->non_string_keys, c.non_string) << c.yaml;
    json::Value replaced = json::Value::object();
    for (const auto& [key, value] : node->replaced_string_entries) replaced[key] = value;
    EXPECT_EQ(json::dump(replaced), c.string_entries) << c.yaml;
    EXPECT_TRUE(node->any_non_string_key) << c.yaml;
  }
  auto plain = parse_document("a: 1\n");
  EXPECT_FALSE(plain->source().find(plain->root())->any_non_string_key);
}

TEST(Yaml, AliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  auto r = parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "repetition limit exceeded");
  // Keys that are collections holding such keys are the same kind of bomb: a key's text
  // quotes the text of the keys inside it, so it doubles with each level.
  std::string key_bomb = std::string(25, '{') + "a: 1";
  for (int i = 0; i < 25; ++i) key_bomb += "}: 1";
  auto k = parse(key_bomb);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "repetition limit exceeded");
  // A few aliases are fine, and so are a few keys of keys.
  auto small = parse("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(json::dump(*small), R"({"a":[1,2],"b":[1,2]})");
  auto nested_keys = parse("{{a: 1}: 1}: 1\n");
  ASSERT_TRUE(nested_keys) << nested_keys.error().to_string();
  EXPECT_EQ(json::dump(*nested_keys), R"({"\"a: 1\": 1":1})");
}

// An alias is its anchored node again, as a key too: an alias of a string scalar is a string
// key, and a mapping reached through an alias keeps which of its keys were not strings.
TEST(Yaml, AliasesAreTheirAnchoredNodes) {
  struct Case {
    const char* yaml;
    const char* json;
    std::vector<std::string> non_string_keys;
  };
  const Case cases[] = {
      {"x: &m model\n*m : gpt-4o\n", R"({"model":"gpt-4o","x":"model"})", {}},
      {"x: &q '1'\n*q : one\n", R"({"1":"one","x":"1"})", {}},
      {"x: &n 1\n*n : one\n", R"({"1":"one","x":1})", {"1"}},
      {"x: &f .nan\n*f : nan\n", R"({".nan":"nan","x":null})", {".nan"}},
      {"x: &l [a]\n*l : seq\n", R"({"- a":"seq","x":["a"]})", {"- a"}},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(c.yaml);
    ASSERT_TRUE(doc) << c.yaml << doc.error().to_string();
    EXPECT_EQ(json::dump(doc->root()), c.json) << c.yaml;
    EXPECT_EQ(doc->source().find(doc->root())->non_string_keys, c.non_string_keys) << c.yaml;
  }
  auto doc = parse_document("p: &p {1: a, b: c}\nq: *p\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* q = doc->source().find(doc->root()["q"]);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->non_string_keys, std::vector<std::string>{"1"});
  EXPECT_EQ(q->start.line, 2u);
  EXPECT_EQ(q->start.column, 4u);
}

TEST(Yaml, DocumentKeepsPositionsRepeatsAndTags) {
  ReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto doc = parse_document("id: x\nid: y\ncall: !tagged {a: 1}\n", lenient);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto* top = doc->source().find(doc->root());
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->repeats.size(), 1u);
  EXPECT_EQ(top->repeats[0].at.line, 2u);
  const auto* call = doc->source().find(doc->root()["call"]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->tag, "!tagged");
  EXPECT_EQ(call->start.line, 3u);
  EXPECT_EQ(call->start.column, 7u);
  EXPECT_TRUE(doc->source().find(doc->root()["id"])->tag.empty());
}

struct Cron {
  std::string id;
  std::string expression;
  json::Value call;
  json::Value input;
  bool enabled = true;
};

}  // namespace
}  // namespace kelvo::yaml

template <>
struct kelvo::record::Read<kelvo::yaml::Cron> {
  static Result<kelvo::yaml::Cron> read(const Node& n) {
    using C = kelvo::yaml::Cron;
    static const auto fields = Fields<C>("struct CronEntry")
                                   .required("id", &C::id)
                                   .required("expression", &C::expression)
                                   .required("call", &C::call)
                                   .defaulted("input", &C::input)
                                   .defaulted("enabled", &C::enabled);
    return fields.read(n);
  }
};

namespace kelvo::yaml {
namespace {

Result<Cron> read_cron(std::string_view text) {
  ReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto doc = parse_document(text, lenient);
  if (!doc) return doc.error();
  return record::read<Cron>(*doc);
}

TEST(YamlRecords, ReadThroughTheRecordReader) {
  auto ok = read_cron("id: c\nexpression: every 5m\ncall: {tool: x}\n");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->enabled);
  EXPECT_TRUE(ok->input.is_null());
  EXPECT_EQ(read_cron("id: c\nexpression: e\n").error().message, "missing field `call`");
  EXPECT_EQ(read_cron("id: c\nid: d\nexpression: e\ncall: 1\n").error().to_string(),
            "duplicate field `id` at line 2 column 1");
  EXPECT_EQ(read_cron("").error().message, "invalid type: unit value, expected struct CronEntry");
  EXPECT_EQ(read_cron("id: 5\nexpression: e\ncall: 1\n").error().to_string(),
            "invalid type: integer `5`, expected a string at line 1 column 5");
  EXPECT_EQ(read_cron("id: c\nexpression: e\ncall: 1\nenabled: 'yes'\n").error().message,
            "invalid type: string \"yes\", expected a boolean");
}

class Quoting : public ::testing::TestWithParam<std::string> {};

TEST_P(Quoting, StringsReadBackUnchanged) {
  const std::string& s = GetParam();
  json::Value v = json::Value::object();
  v[s] = s;
  v["list"] = json::Value::array({s});
  std::string text = emit(v);
  auto back = parse(text);
  ASSERT_TRUE(back) << text << "\n" << back.error().to_string();
  EXPECT_TRUE(json::strict_equal(*back, v)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    ::testing::Values("true", "True", "false", "null", "~", "", " ", " lead", "trail ", "1", "-1",
                      "0x10", "0o7", "1.5", ".5", ".inf", "-.nan", "a: b", "a:", "#x", "a #b",
                      "- x", "-", "?", "? x", ":x", "[a]", "{a}", "a,b", "*ref", "&anchor",
                      "!tag", "|", ">", "'", "\"", "%", "@", "`", "---", "...", "a\nb", "tab\there",
                      "cr\r", "nul\x01", "\x7f", "é", "emoji \xf0\x9f\x98\x80",
                      "line\xe2\x80\xa8sep", "bom\xef\xbb\xbf", "c1 \xc2\x82", "\xc2\x9f",
                      "nonchar\xef\xbf\xbe", "\xef\xbf\xbf", "back\\slash", "plain text",
                      "a'b", "a\"b", "http://x.y/z?q=1#f", "key=value", "yes", "no"));

TEST(YamlEmit, BlockShape) {
  auto v = json::parse(
      R"({"b":{"x":[1,2.5,[]],"y":{}},"a":[{"k":"v","m":null},["n",true]],"c":"true","d":"plain"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(emit(*v),
            "a:\n"
            "  - k: v\n"
            "    m: null\n"
            "  - - n\n"
            "    - true\n"
            "b:\n"
            "  x:\n"
            "    - 1\n"
            "    - 2.5\n"
            "    - []\n"
            "  y: {}\n"
            "c: \"true\"\n"
            "d: plain\n");
  EXPECT_EQ(emit(json::Value(5u)), "5\n");
  EXPECT_EQ(emit(json::Value::object()), "{}\n");
  EXPECT_EQ(emit(json::Value("")), "\"\"\n");
  // Floats stay floats, integers stay integers.
  auto back = parse(emit(*json::parse(R"({"f":1.0,"i":1,"big":1e300,"neg":-2})")));
  ASSERT_TRUE(back);
  EXPECT_TRUE(json::strict_equal(*back, *json::parse(R"({"f":1.0,"i":1,"big":1e300,"neg":-2})")));
}

TEST(YamlEmit, LongKeysUseTheExplicitForm) {
  json::Value v = json::Value::object();
  v[std::string(2000, 'k')] = json::Value::object({{"a", 1}});
  v[std::string(1500, 'j')] = "x";
  auto back = parse(emit(v));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(json::strict_equal(*back, v));
}

TEST(YamlEmit, OrderedKeepsKeyOrder) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = "c";
  v["expression"] = "every 5m";
  v["input"] = json::OrderedValue::object();
  v["enabled"] = true;
  EXPECT_EQ(emit(v), "id: c\nexpression: every 5m\ninput: {}\nenabled: true\n");
}

}  // namespace
}  // namespace kelvo::yaml

namespace {

// The double-quoted escapes for a no-break space and next-line come back as UTF-8 and survive
// a round trip through the emitter.
TEST(YamlEscapes, NoBreakSpaceAndNextLineAreUtf8) {
  auto v = kelvo::yaml::parse("a: \"x\\_y\\Nz\"\n");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\u00a0y\u0085z");
  auto back = kelvo::yaml::parse(kelvo::yaml::emit(*v));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(kelvo::json::strict_equal(*v, *back));
}

}  // namespace
