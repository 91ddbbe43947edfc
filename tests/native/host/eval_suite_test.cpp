/*
 * Exercises creating, finding, parsing and listing evaluation suites on disk, and the scorers that
 * grade an output text. The suite tests share a fixture that roots a host in its own temporary
 * folder, so files written under its evals folder are what loading by id and listing see. Loading
 * by path skips the id lookup and is used where the file name or extension matters. The scorer
 * tests need no folder: they pass a JSON expectation and an output straight to a scoring function.
 */
#include "host/eval_suite.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

class Suites : public ::testing::Test {
 protected:
  // Must stay above host: members are initialised in declaration order, and host is built from
  // root.path().
  TempRoot root;
  HostPaths host{root.path()};
  fs::path evals() const { return root.path() / "evals"; }
};

TEST_F(Suites, ScaffoldWritesTheStarterOnceAndItLoadsBack) {
  auto file = scaffold_suite(host, "smoke");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, evals() / "smoke.yaml");
  // Compared byte for byte, so a change in key order, indentation or the final line feed fails
  // here even when the YAML still means the same.
  const std::string starter =
      "id: smoke\nscorer: contains\ndescription: Smoke check.\ncases:\n  - id: identity\n    input: hello\n"
      "    expected:\n      contains:\n        - default\n";
  EXPECT_EQ(read_file(*file), starter);

  // A second call for the same id is an error, not a quiet success, and the file must still hold
  // the starter text.
  auto again = scaffold_suite(host, "smoke");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "eval error: " + file->string() + " already exists");
  EXPECT_EQ(read_file(*file), starter);

  auto suite = load_suite(host, "smoke");
  ASSERT_TRUE(suite) << suite.error().to_string();
  EXPECT_EQ(suite->id, "smoke");
  EXPECT_EQ(suite->scorer, "contains");
  EXPECT_EQ(suite->description, "Smoke check.");
  ASSERT_EQ(suite->cases.size(), 1u);
  EXPECT_EQ(suite->cases[0].id, "identity");
  EXPECT_EQ(suite->cases[0].input, "hello");
  // The nested braces build the object {"contains":["default"]}, a one-element list under the key.
  EXPECT_EQ(suite->cases[0].expected, (json::Value{{"contains", {"default"}}}));
}

TEST_F(Suites, ScaffoldedIdsReadBackAsTheSameString) {
  // Written bare, 123 would read back as a number and true as a boolean, while `a: b` and `- x`
  // would be taken as YAML structure. The scaffold has to write each so that it comes back as
  // text.
  for (const char* id : {"123", "true", "a: b", "- x"}) {
    auto file = scaffold_suite(host, id);
    ASSERT_TRUE(file) << id << ": " << file.error().to_string();
    auto suite = load_suite_at(*file);
    ASSERT_TRUE(suite) << id << ": " << suite.error().to_string();
    EXPECT_EQ(suite->id, id);
  }
  // Refused ids include a parent folder name, an empty text and a path separator. The fourth holds
  // a line feed followed by text that would read as a scorer key of its own.
  for (const char* id : {"..", "", "a/b", "x\nscorer: regex", "tab\t"}) {
    auto r = scaffold_suite(host, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), HostErrorKind::Eval) << id;
  }
  EXPECT_FALSE(load_suite(host, ".."));
}

TEST_F(Suites, LoadPrefersYamlThenYmlThenJsonAndListKeepsDuplicates) {
  // The three files share the name s but hold different ids, so the id that comes back tells which
  // file the lookup picked. Each better-ranked file is added after the one it must beat.
  write_file(evals() / "s.json", R"({"id":"from-json","scorer":"regex","cases":[]})");
  write_file(evals() / "s.yml", "id: from-yml\nscorer: regex\ncases: []\n");
  EXPECT_EQ(load_suite(host, "s")->id, "from-yml");
  write_file(evals() / "s.yaml", "id: from-yaml\nscorer: regex\ncases: []\n");
  EXPECT_EQ(load_suite(host, "s")->id, "from-yaml");
  write_file(evals() / "u.JSON", "id: upper\nscorer: regex\ncases: []\n");
  fs::create_directories(evals() / "dir.json");
  write_file(evals() / "notes.txt", "x");
  // There is one sorted entry per file, so s.json, s.yml and s.yaml give s three times. The folder
  // dir.json is listed by its name alone, while u.JSON is left out because the extension must be
  // lower case.
  EXPECT_EQ(*list_suites(host), (std::vector<std::string>{"dir", "s", "s", "s"}));
  // Upper-case JSON is read as YAML by extension; a .yml file may hold JSON text.
  EXPECT_EQ(load_suite_at(evals() / "u.JSON")->id, "upper");
  write_file(evals() / "j.yml", R"({"id":"j","scorer":"regex","cases":[]})");
  EXPECT_EQ(load_suite_at(evals() / "j.yml")->id, "j");

  auto none = load_suite(host, "absent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "eval error: no suite `absent` under " + evals().string());
  // Listing a host that has no evals folder gives an empty list, and must not create the folder as
  // a side effect.
  TempRoot empty;
  EXPECT_TRUE(list_suites(HostPaths(empty.path()))->empty());
  EXPECT_FALSE(fs::exists(empty.path() / "evals"));
}

TEST_F(Suites, ReadingErrorsNameTheFileAndTheField) {
  // The error kind follows the extension: .yaml rows fail as Yaml and .json rows as Json. The
  // empty file is reported for its missing `id`, not for its shape. Rows d and e use the array
  // form with too few elements, and a repeated key or text after the closing brace is refused as
  // well.
  const std::tuple<const char*, const char*, HostErrorKind, const char*> cases[] = {
      {"a.yaml", "id: a\nscorer: x\ncases:\n  - id: c\n    input: i\n", HostErrorKind::Yaml,
       "missing field `expected`"},
      {"b.yaml", "", HostErrorKind::Yaml, "missing field `id`"},
      {"c.yaml", "- 1\n", HostErrorKind::Yaml, "expected struct EvalSuite"},
      {"d.json", R"(["d","regex"])", HostErrorKind::Json, "struct EvalSuite with 4 elements"},
      {"e.json", R"(["e","regex",null,[["c","i"]]])", HostErrorKind::Json, "struct EvalCase with 3 elements"},
      {"f.json", R"({"id":"f","id":"g","scorer":"x","cases":[]})", HostErrorKind::Json, "duplicate field `id`"},
      {"g.json", R"({"id":"g","scorer":"x","cases":[]} [])", HostErrorKind::Json, "trailing characters"},
  };
  for (const auto& [name, text, kind, fragment] : cases) {
    write_file(evals() / name, text);
    auto r = load_suite_at(evals() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), kind) << name;
    EXPECT_EQ(r.error().path(), evals() / name);
    EXPECT_NE(r.error().to_string().find(fragment), std::string::npos) << r.error().to_string();
  }
  // The array forms load; a null description is none.
  write_file(evals() / "h.json", R"(["h","excludes",null,[["c","i",{"excludes":[]}]]])");
  // Positions stand for id, scorer, description and cases, and inside a case for id, input and
  // expected. So "h" is the suite id and "i" the input of its first case.
  auto h = load_suite_at(evals() / "h.json");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_FALSE(h->description);
  EXPECT_EQ(h->cases.at(0).input, "i");
  // A missing file given by path is an Io error, whereas a missing id in load_suite is an Eval
  // error.
  auto missing = load_suite_at(evals() / "zzz.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HostErrorKind::Io);
}

TEST(Scorers, LookupIsExactAndCaseSensitive) {
  // The lookup hands back the scoring function itself, which is compared by address.
  EXPECT_EQ(*builtin_scorer("regex"), &score_regex);
  EXPECT_EQ(*builtin_scorer("contains"), &score_contains);
  EXPECT_EQ(*builtin_scorer("excludes"), &score_excludes);
  auto r = builtin_scorer("Regex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "eval error: unknown scorer `Regex`");
}

struct ScoreCase {
  Scorer scorer;
  const char* expected;  // JSON
  const char* output;
  bool passed;
  // Only contains gives partial credit in this table: "ab" against a, b, c scores 2/3 and still
  // fails. excludes drops to 0 on "foo" although "z", one of its three strings, did not appear.
  double score;
  const char* reason;  // nullptr on a pass
};

TEST(Scorers, Outcomes) {
  // A pattern may match anywhere, even an empty stretch, so `x*` passes on "anything". Elements
  // that are not strings are dropped before counting, so [1] is as good as an empty list: an error
  // for contains, while excludes passes when it has nothing to forbid. The empty string occurs in
  // each output, so it satisfies contains and trips excludes.
  const ScoreCase cases[] = {
      {score_regex, R"({"regex":"^h.l+o$"})", "hello", true, 1.0, nullptr},
      {score_regex, R"({"regex":"x*"})", "anything", true, 1.0, nullptr},
      {score_regex, R"({"regex":"bye"})", "hello", false, 0.0, "pattern `bye` did not match"},
      {score_regex, R"({"regex":["a"]})", "a", false, 0.0, "`regex` expected to be a string"},
      {score_regex, R"("a")", "a", false, 0.0, "`regex` expected to be a string"},
      {score_regex, R"({"regex":"(a"})", "a", false, 0.0, "invalid regex `(a`: missing ): (a"},
      // Backreferences are refused by the linear-time engine rather than run.
      {score_regex, R"({"regex":"(a)\\1"})", "aa", false, 0.0, "invalid regex `(a)\\1`: invalid escape sequence: \\1"},
      {score_contains, R"({"contains":["he",1,"lo"]})", "hello", true, 1.0, nullptr},
      {score_contains, R"({"contains":["a","b","c"]})", "ab", false, 2.0 / 3.0, R"(missing 1/3 substring(s): ["c"])"},
      {score_contains, R"({"contains":["x","q\"\n"]})", "", false, 0.0, R"(missing 2/2 substring(s): ["x", "q\"\n"])"},
      {score_contains, R"({"contains":[""]})", "", true, 1.0, nullptr},
      {score_contains, R"({"contains":[]})", "x", false, 0.0, "`contains` expected to be a non-empty list"},
      {score_contains, R"({"contains":[1]})", "x", false, 0.0, "`contains` expected to be a non-empty list"},
      {score_contains, R"({"other":["x"]})", "x", false, 0.0, "`contains` expected to be a non-empty list"},
      {score_excludes, R"({"excludes":["bad"]})", "good", true, 1.0, nullptr},
      {score_excludes, R"({"excludes":[]})", "x", true, 1.0, nullptr},
      {score_excludes, R"({})", "x", true, 1.0, nullptr},
      {score_excludes, R"({"excludes":["",  "o","z"]})", "foo", false, 0.0, R"(forbidden substring(s) appeared: ["", "o"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " on " + c.output);
    CaseScore s = c.scorer(json::Value::parse(c.expected), c.output);
    EXPECT_EQ(s.passed, c.passed);
    EXPECT_DOUBLE_EQ(s.score, c.score);
    if (c.reason) {
      EXPECT_EQ(s.reason, c.reason);
    } else {
      // A pass must carry no reason at all; an empty text would fail here.
      EXPECT_FALSE(s.reason);
    }
  }
}

TEST(Scorers, ExpectedStringsSkipsOtherElements) {
  // Elements that are not strings are dropped and the rest keep their order. A bare string under
  // the key is not wrapped into a list, and a value that is not an object gives an empty list
  // rather than an error.
  EXPECT_EQ(expected_strings(json::Value::parse(R"({"k":["a",1,null,"b"]})"), "k"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(expected_strings(json::Value::parse(R"({"k":"a"})"), "k").empty());
  EXPECT_TRUE(expected_strings(json::Value::parse(R"(["a"])"), "k").empty());
}

}  // namespace
}  // namespace kelvo::host
