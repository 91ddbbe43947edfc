#include "host/builtin_hooks.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::read_file;
using testing::TempRoot;
using testing::write_file;

json::Value text_payload(const std::string& t) { return json::Value{{"text", t}}; }

TEST(RedactSecrets, Patterns) {
  const std::string k1 = "sk-" + std::string(20, 'A');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"api_key = abcdefgh", "[REDACTED]"},
      {"API-KEY = abcdefgh", "[REDACTED]"},
      {"apikey=abc", "apikey=abc"},  // fewer than eight value characters
      {k1 + " " + k1, "[REDACTED] [REDACTED]"},
      {"api_key=" + k1, "api_key=[REDACTED]"},  // the key shape runs first
      {"sk-short", "sk-short"},
      {"id AKIA" + std::string(16, 'Z') + "99 end", "id [REDACTED]99 end"},  // exactly sixteen
      {"AKIA" + std::string(15, 'Z'), "AKIA" + std::string(15, 'Z')},
      {"tok ghp_" + std::string(24, 'a') + ".", "tok [REDACTED]."},
      {"ghp_" + std::string(19, 'a'), "ghp_" + std::string(19, 'a')},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(text_payload(c.in)), text_payload(c.out)) << c.in;
}

TEST(RedactSecrets, OnlyTextSurvives) {
  EXPECT_EQ(redact_secrets(json::Value{{"other", 1}}), text_payload(""));
  EXPECT_EQ(redact_secrets(json::Value{{"text", 5}}), text_payload(""));
  EXPECT_EQ(redact_secrets(json::Value::parse("[1]")), text_payload(""));
  EXPECT_EQ(redact_secrets(json::Value{{"text", "a"}, {"x", 1}}), text_payload("a"));
}

struct RecordFixture : ::testing::Test {
  TempRoot root;
  Result<json::Value> record(const json::Value& payload) { return record_to_jsonl_under(root.path(), payload); }
};

TEST_F(RecordFixture, AppendsSortedCompactLines) {
  std::filesystem::create_directories(root.path() / "logs");
  auto first = record({{"path", "logs/a.jsonl"}, {"entry", json::Value::parse(R"({"z":1,"a":[true]})")}});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (json::Value{{"wrote", "logs/a.jsonl"}}));
  const std::string abs = (root.path() / "logs" / "a.jsonl").string();
  ASSERT_TRUE(record({{"path", abs}}));  // absolute, under the root; no entry: {}
  EXPECT_EQ(read_file(root.path() / "logs" / "a.jsonl"), "{\"a\":[true],\"z\":1}\n{}\n");
}

TEST_F(RecordFixture, MissingPath) {
  for (const json::Value& p : {json::Value{{"entry", 1}}, json::Value{{"path", 3}}, json::Value("x")}) {
    auto r = record(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "hook dispatch error: record_to_jsonl: missing `path`");
  }
}

TEST_F(RecordFixture, RefusesEveryPathOutsideTheRoot) {
  TempRoot outside;
  write_file(outside.path() / "target.jsonl", "");
  std::filesystem::create_directory_symlink(outside.path(), root.path() / "link_dir");
  std::filesystem::create_symlink(outside.path() / "target.jsonl", root.path() / "link_file.jsonl");
  const std::string escapes[] = {
      "../x.jsonl",
      "a/../../x.jsonl",
      (outside.path() / "target.jsonl").string(),
      "link_dir/target.jsonl",  // a linked folder is not followed
      "link_file.jsonl",        // nor a linked file
      "",
      "missing/x.jsonl",  // folders are not created
  };
  for (const std::string& p : escapes) {
    auto r = record({{"path", p}, {"entry", 1}});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().to_string().rfind("hook dispatch error: record_to_jsonl: open " + p + ": ", 0), 0u)
        << r.error().to_string();
  }
  EXPECT_EQ(read_file(outside.path() / "target.jsonl"), "");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "missing"));
}

}  // namespace
}  // namespace kelvo::host
