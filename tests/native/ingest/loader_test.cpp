/*
 * Checks the loaders that turn text, Markdown, JSON and CSV files into documents. JSON and CSV
 * rules are tested mostly on strings through parse_json_documents and parse_csv_documents, while
 * the path, encoding and reading rules need real files in a TempDir. Error texts are compared
 * closely, since they name the file that failed. In the failing loads, one bad file discards the
 * documents of the good ones too.
 */
#include "ingest/loader.hpp"

#include <unistd.h>

#include "support.hpp"

namespace kelvo::ingest {
namespace {

using namespace testing;

// Binds to a temporary loader, which lives until the end of the calling statement; run has
// finished the task by then.
Result<Documents> load(Loader&& loader) { return run(loader.load()); }

TEST(TextLoaders, OneDocumentPerFileInPathOrder) {
  TempDir dir;
  const std::string a = dir.write("a.txt", "  line one\r\nline two\n");
  const std::string b = dir.write("b.md", "");
  auto docs = load(TextLoader({a, b}));
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].id, a);
  EXPECT_EQ((*docs)[0].text, "  line one\r\nline two\n");  // unchanged, line ends kept
  EXPECT_EQ((*docs)[0].metadata, (json::Value{{"path", a}}));
  // An empty file still gives a document, with empty text.
  EXPECT_EQ((*docs)[1].text, "");
  EXPECT_EQ((*docs)[1].score, 0.0f);

  auto md = load(MarkdownLoader({b}));
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)[0].metadata, (json::Value{{"kind", "markdown"}, {"path", b}}));
  EXPECT_TRUE(load(TextLoader({}))->empty());
}

TEST(TextLoaders, AnyUnreadableFileFailsTheWholeLoad) {
  TempDir dir;
  const std::string good = dir.write("good.txt", "x");
  // The byte 0xFF cannot occur in valid UTF-8.
  const std::string bad_utf8 = dir.write("bad.txt", std::string("ab\xff", 3));
  const std::string missing = dir.path("missing.txt");

  auto r = load(TextLoader({good, missing}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: read " + missing + ": No such file or directory");
  r = load(TextLoader({good, bad_utf8}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: read " + bad_utf8 + ": stream did not contain valid UTF-8");
  // An empty name is meant to give the folder itself, so the read fails on a directory.
  r = load(MarkdownLoader({dir.path("")}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Is a directory"), std::string::npos);
}

// The C interfaces would read a path only up to a NUL byte, reaching another file: every
// loader refuses such a path with its read failure before it opens anything.
TEST(TextLoaders, APathHoldingANulIsRefusedBeforeAnyFileIsRead) {
  TempDir dir;
  // The content suits the CSV loader too, with a "text" column and one row, so a path cut at the
  // NUL would load successfully and be noticed.
  dir.write("secret.txt", "text\nsecret\n");
  dir.write("secret.json", R"([{"id": "s", "text": "secret"}])");
  const std::string secret = dir.path("secret.txt");
  // The explicit lengths are needed: built from the literal alone, the string would end at its
  // leading NUL and be empty.
  for (const std::string& tail : {std::string("\0.md", 4), std::string("\0.csv", 5)}) {
    const std::string nul = secret + tail;
    const std::string want = "internal: read " + nul + ": file name contained an unexpected NUL byte";
    std::vector<std::unique_ptr<Loader>> loaders;
    loaders.push_back(std::make_unique<TextLoader>(std::vector<std::string>{nul}));
    loaders.push_back(std::make_unique<MarkdownLoader>(std::vector<std::string>{nul}));
    loaders.push_back(std::make_unique<CsvLoader>(std::vector<std::string>{nul}, "text"));
    loaders.push_back(std::make_unique<JsonLoader>(std::vector<std::string>{dir.path("secret.json") + tail}));
    for (auto& loader : loaders) {
      auto r = run(loader->load());
      // If a load succeeds after all, the message tells how many documents came through.
      ASSERT_FALSE(r) << "read " << r->size() << " documents";
      EXPECT_EQ(r.error().display().substr(0, 15), "internal: read ");
      EXPECT_NE(r.error().display().find(": file name contained an unexpected NUL byte"), std::string::npos);
    }
    // The full message is compared once, with the NUL byte still inside the path it names.
    auto r = run(TextLoader({nul}).load());
    EXPECT_EQ(r.error().display(), want);
  }
}

TEST(TextLoaders, PathTextReplacesInvalidBytes) {
  // The literal is split because "\xffb" would be read as one hex escape. The invalid byte becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(path_text(std::string("a\xff" "b", 3)), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text("d/é.txt"), "d/é.txt");
}

TEST(JsonLoader, ElementsBecomeDocuments) {
  const auto docs = parse_json_documents(
      "p.json",
      R"([1, {"id": 5, "text": "x"}, {"id": "a", "text": "t", "metadata": [1, 2], "score": 9},
          {"id": "a", "metadata": {"k": "v"}}, null, "s"])");
  ASSERT_TRUE(docs);
  // One document per element, whatever its type: the number, the null and the string give empty
  // documents and are not dropped.
  ASSERT_EQ(docs->size(), 6u);
  EXPECT_EQ((*docs)[0], Document("", "", nullptr));
  EXPECT_EQ((*docs)[1], Document("", "x", nullptr));  // a numeric id is not converted
  EXPECT_EQ((*docs)[2], Document("a", "t", json::Value::array({1, 2})));
  EXPECT_EQ((*docs)[3], Document("a", "", json::Value{{"k", "v"}}));  // ids may repeat
  EXPECT_EQ((*docs)[4], Document());
  EXPECT_TRUE(parse_json_documents("p", "[]")->empty());
}

TEST(JsonLoader, RefusesWhatIsNotAnArray) {
  EXPECT_EQ(parse_json_documents("p.json", "{}").error().display(), "internal: p.json: not a JSON array");
  // Cut off after the comma, so the parser meets the end of input; only the start of its message
  // is fixed here.
  auto bad = parse_json_documents("p.json", "[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("internal: parse p.json: EOF while parsing", 0), 0u) << bad.error().display();
}

TEST(CsvLoader, RowsWithTheWrongWidthAreSkippedButCounted) {
  // The row "2" has one field where the header has two, and the last row has no line end.
  const auto docs = parse_csv_documents("data/items.csv", "a,text\r\n1,hello\r\n2\r\n3,world", "text");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].id, "data/items.csv#0");
  EXPECT_EQ((*docs)[0].text, "hello");
  EXPECT_EQ((*docs)[0].metadata, (json::Value{{"a", "1"}, {"text", "hello"}}));
  // The skipped row keeps its number, so the third row is #2 although it is only the second
  // document.
  EXPECT_EQ((*docs)[1].id, "data/items.csv#2");
  EXPECT_EQ((*docs)[1].text, "world");
}

TEST(CsvLoader, QuotedFieldsFollowRfc4180) {
  // One input with the texts and ids expected from it; ids are the file name, '#' and the row
  // number counted from 0.
  struct Case {
    const char* csv;
    std::vector<std::string> texts;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"id,text\n1,\"hello, world\"\n", {"hello, world"}, {"f#0"}},
      {"id,text\n1,\"say \"\"hi\"\"\"\n", {"say \"hi\""}, {"f#0"}},
      {"id,text\n1,\"two\nlines\"\n2,next\n", {"two\nlines", "next"}, {"f#0", "f#1"}},
      {"\"i,d\",text\n1,x\n", {"x"}, {"f#0"}},          // a quoted header column
      {"id,text\n1,\"\"\n", {""}, {"f#0"}},               // an empty quoted field
      {"id,text\n1,\"a\"\r\n2,b\r\n", {"a", "b"}, {"f#0", "f#1"}},
      {"id,text\n1,a\"b\n", {"a\"b"}, {"f#0"}},           // a quote inside a plain field is text
  };
  for (const Case& c : cases) {
    auto docs = parse_csv_documents("f", c.csv, "text");
    ASSERT_TRUE(docs) << c.csv;
    EXPECT_EQ(texts(*docs), c.texts) << c.csv;
    EXPECT_EQ(ids(*docs), c.ids) << c.csv;
  }
  // The comma inside the quotes belongs to the value, so the row still has two fields.
  const auto quoted = parse_csv_documents("f", "i,text\n\"1,5\",x\n", "text");
  EXPECT_EQ((*quoted)[0].metadata, (json::Value{{"i", "1,5"}, {"text", "x"}}));
}

TEST(CsvLoader, HeaderAndEdgeCases) {
  // Without a header there are no rows, and this is not an error, even though no text column was
  // found.
  EXPECT_TRUE(parse_csv_documents("f", "", "text")->empty());
  // Column names are compared with their case: "Text" is not "text".
  EXPECT_EQ(parse_csv_documents("f", "Text\nx\n", "text").error().display(), "internal: text field text missing");
  EXPECT_EQ(parse_csv_documents("f", "\nx\n", "text").error().display(), "internal: text field text missing");
  // The blank first line is a header with a single unnamed column, which the empty field name
  // selects.
  EXPECT_EQ(texts(*parse_csv_documents("f", "\nx\n", "")), (std::vector<std::string>{"x"}));
  // The later of two equal column names gives the metadata member; the first is the text.
  auto dup = parse_csv_documents("f", "text,text\na,b\n", "text");
  EXPECT_EQ((*dup)[0].text, "a");
  EXPECT_EQ((*dup)[0].metadata, (json::Value{{"text", "b"}}));
  // A byte-order mark stays part of the first column name.
  EXPECT_FALSE(parse_csv_documents("f", "\xEF\xBB\xBFtext\nx\n", "text"));
  // A quote that never closes is an error, not a silently swallowed file.
  auto open = parse_csv_documents("f", "id,text\n1,ok\n2,\"never\n3,closed\n", "text");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(), "internal: parse f: quoted field opened at line 3 is never closed");
}

TEST(CsvLoader, ReadsFiles) {
  TempDir dir;
  const std::string p = dir.write("x.csv", "a,text\n1,\"hi, there\"\n");
  auto docs = load(CsvLoader({p}, "text"));
  ASSERT_TRUE(docs);
  EXPECT_EQ(ids(*docs), (std::vector<std::string>{p + "#0"}));
  EXPECT_EQ(texts(*docs), (std::vector<std::string>{"hi, there"}));
  const std::string j = dir.write("x.json", R"([{"id": "a", "text": "b"}])");
  // A path given twice is loaded twice, and the repeated ids are kept.
  EXPECT_EQ(ids(*load(JsonLoader({j, j}))), (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace kelvo::ingest
