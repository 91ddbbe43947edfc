/*
 * Checks two built-in hooks that take a JSON payload. Redaction returns a new payload holding only
 * the text, with anything shaped like a key replaced. Recording appends one JSON line to a file
 * under a given root and answers with the path it was asked for. It accepts only regular files in
 * folders that already exist below the root, and a refused call must leave the target as it was.
 */
#include "host/builtin_hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// Builds both the input and the expected output, so a comparison also shows that no field was
// added.
json::Value text_payload(const std::string& t) { return json::Value{{"text", t}}; }

TEST(RedactSecrets, Patterns) {
  const std::string k1 = "sk-" + std::string(20, 'A');
  struct Case {
    std::string in, out;
  };
  // Several rows sit right at a limit: `AKIA` with sixteen characters is replaced and the digits
  // after it stay, with fifteen it is left alone, and `ghp_` with nineteen is too short. The name
  // must end right before the separator, so `X-Api-Key:` matches and `api_keys:` does not.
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
      // Assignments with a colon or quotes: only the value goes, the text keeps its shape.
      {"api_key=\"abcdefgh12345678\"", "api_key=\"[REDACTED]\""},
      {"{\"api_key\": \"abcdefgh12345678\"}", "{\"api_key\": \"[REDACTED]\"}"},
      {"api_key: abcdefgh12345678", "api_key: [REDACTED]"},
      {"X-Api-Key: abcdefgh12345678\nnext", "X-Api-Key: [REDACTED]\nnext"},
      {"api-key = 'abcdefgh12345678' rest", "api-key = '[REDACTED]' rest"},
      {"{'apikey' : 'abcdefgh'}", "{'apikey' : '[REDACTED]'}"},
      {"api_key: \"short\"", "api_key: \"short\""},
      {"api_key = abcdefgh12345678", "[REDACTED]"},  // the plain assignment still goes whole
      {"api_key: " + k1, "api_key: [REDACTED]"},
      {"api_keys: abcdefgh12345678", "api_keys: abcdefgh12345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(text_payload(c.in)), text_payload(c.out)) << c.in;
}

TEST(RedactSecrets, OnlyTextSurvives) {
  // A missing text, a text that is not a string and a payload that is not an object all give an
  // empty text, not an error, so a caller cannot tell them from text that was empty.
  EXPECT_EQ(redact_secrets(json::Value{{"other", 1}}), text_payload(""));
  EXPECT_EQ(redact_secrets(json::Value{{"text", 5}}), text_payload(""));
  EXPECT_EQ(redact_secrets(json::Value::parse("[1]")), text_payload(""));
  // Other fields are dropped even when the text is fine.
  EXPECT_EQ(redact_secrets(json::Value{{"text", "a"}, {"x", 1}}), text_payload("a"));
}

struct RecordFixture : ::testing::Test {
  TempRoot root;
  // Fixes the root to the temporary folder, so a relative path in a payload is taken from there.
  Result<json::Value> record(const json::Value& payload) { return record_to_jsonl_under(root.path(), payload); }
};

TEST_F(RecordFixture, AppendsSortedCompactLines) {
  // The hook makes no folders, so the test has to.
  std::filesystem::create_directories(root.path() / "logs");
  auto first = record({{"path", "logs/a.jsonl"}, {"entry", json::Value::parse(R"({"z":1,"a":[true]})")}});
  ASSERT_TRUE(first) << first.error().to_string();
  // The answer repeats the path as it was given, not the resolved one.
  EXPECT_EQ(*first, (json::Value{{"wrote", "logs/a.jsonl"}}));
  const std::string abs = (root.path() / "logs" / "a.jsonl").string();
  ASSERT_TRUE(record({{"path", abs}}));  // absolute, under the root; no entry: {}
  // Both spellings of the path reach the same file, and the second call appends. Keys are sorted,
  // so `a` comes before `z`, and each record ends with a newline.
  EXPECT_EQ(read_file(root.path() / "logs" / "a.jsonl"), "{\"a\":[true],\"z\":1}\n{}\n");
}

TEST_F(RecordFixture, MissingPath) {
  // No path, a path that is not a string and a payload that is not an object share one message.
  for (const json::Value& p : {json::Value{{"entry", 1}}, json::Value{{"path", 3}}, json::Value("x")}) {
    auto r = record(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "hook dispatch error: record_to_jsonl: missing `path`");
  }
}

TEST_F(RecordFixture, RefusesEveryPathOutsideTheRoot) {
  TempRoot outside;
  // The target exists and is empty, so a write that got through a link would show as content at
  // the end.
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
    // Only the start of the message is compared, because the reason after the path differs between
    // the cases.
    EXPECT_EQ(r.error().to_string().rfind("hook dispatch error: record_to_jsonl: open " + p + ": ", 0), 0u)
        << r.error().to_string();
  }
  EXPECT_EQ(read_file(outside.path() / "target.jsonl"), "");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "missing"));
}

// A FIFO (or anything but a regular file) under the root is no journal: refused at once,
// whether or not something reads it, instead of blocking the hook.
TEST_F(RecordFixture, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const auto fifo = root.path() / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for writing normally waits until a reader opens it, so with no reader a plain
  // open would hang the test here.
  auto alone = record({{"path", "pipe.jsonl"}});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().to_string(), "hook dispatch error: record_to_jsonl: open pipe.jsonl: not a regular file");

  // The reader is opened without blocking, since it would otherwise wait for a writer. With a
  // reader present an open for writing succeeds, so the refusal then has to come from the file
  // type.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read_by_someone = record({{"path", "pipe.jsonl"}});
  ::close(reader);
  ASSERT_FALSE(read_by_someone);
  EXPECT_EQ(read_by_someone.error().to_string(),
            "hook dispatch error: record_to_jsonl: open pipe.jsonl: not a regular file");

  std::filesystem::create_directory(root.path() / "dir.jsonl");
  auto folder = record({{"path", "dir.jsonl"}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string().rfind("hook dispatch error: record_to_jsonl: open dir.jsonl: ", 0), 0u);
}

TEST_F(RecordFixture, ARecordAfterATornLineStartsOnItsOwnLine) {
  // The file ends in the middle of a record with no newline, as an interrupted write would leave
  // it.
  write_file(root.path() / "j.jsonl", "{\"a\":1}\n{\"b\"");
  ASSERT_TRUE(record({{"path", "j.jsonl"}, {"entry", {{"c", 3}}}}));
  // A newline goes in before the new record. The torn text stays as it was, and only its own line
  // is unreadable.
  EXPECT_EQ(read_file(root.path() / "j.jsonl"), "{\"a\":1}\n{\"b\"\n{\"c\":3}\n");
}

TEST_F(RecordFixture, ANulInThePathIsRefusedBeforeAnythingIsOpened) {
  // A C string stops at the NUL, so an open that did not check would reach this file, `j`, instead
  // of the name asked for.
  write_file(root.path() / "j", "");
  // The length is given because the literal would otherwise end at the NUL: one letter, the NUL
  // and six more characters make 8. The 95 below serves the same purpose for the whole message.
  auto r = record({{"path", std::string("j\0.jsonl", 8)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            std::string("hook dispatch error: record_to_jsonl: open j\0.jsonl: file name contained an unexpected NUL byte", 95));
  EXPECT_EQ(read_file(root.path() / "j"), "");
}

}  // namespace
}  // namespace kelvo::host
