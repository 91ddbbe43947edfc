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
        Scalar{"!custom 12", "12"}, Scalar{"hello world", "\"hello world\""},
        Scalar{"\"a\\tb\\u00e9\"", "\"a\\tb\xc3\xa9\""}));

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
  // Control characters are refused (yaml-cpp would misread the text around them).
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
  // Keys that only become equal after conversion collide too.
  EXPECT_FALSE(parse("1: a\n'1': b\n"));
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
  // A few aliases are fine.
  auto small = parse("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(json::dump(*small), R"({"a":[1,2],"b":[1,2]})");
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
                      "line\xe2\x80\xa8sep", "bom\xef\xbb\xbf", "back\\slash", "plain text",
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
