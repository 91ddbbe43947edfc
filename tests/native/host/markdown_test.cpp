#include <gtest/gtest.h>

#include "host/markdown.hpp"
#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

struct SplitCase {
  const char* text;
  const char* frontmatter;  // JSON text of the front matter
  const char* body;
};

TEST(MarkdownDoc, FrontMatterSplitting) {
  const SplitCase cases[] = {
      {"---\nname: a\n---\n# Body\n", R"({"name":"a"})", "# Body\n"},
      {"---\nname: a\n---", "{}", "---\nname: a\n---"},               // closing marker without line feed
      {"---\r\nname: a\n---\nx", "{}", "---\r\nname: a\n---\nx"},     // CRLF opening
      {"---\n\n---\nbody", "{}", "body"},                              // blank front matter
      {"---\n---\nbody", "{}", "---\n---\nbody"},                      // opening directly followed by closing
      {"---\na: 1\n---\n\nkeeps the empty line", R"({"a":1})", "\nkeeps the empty line"},
      {"---\n1: x\nf: .nan\n---\n", R"({"1":"x","f":null})", ""},
      // The closing line takes the line break of a block scalar on the last line.
      {"---\nd: |\n  x\n---\nbody", R"({"d":"x"})", "body"},
      {"---\nd: |+\n  x\n---\n", R"({"d":"x"})", ""},
      {"---\nd: >\n  x\n  y\n---\n", R"({"d":"x y"})", ""},
      {"---\nd: |\n  x\n\n---\n", R"({"d":"x\n"})", ""},
      {"---\nd: |\n  x\ne: 1\n---\n", R"({"d":"x\n","e":1})", ""},
      {"---\nfoo: |\n  x\n   \n---\n", R"({"foo":"x\n \n"})", ""},  // a line of spaces has no text
      // An empty block scalar ends where the next entry of its mapping or sequence begins.
      {"---\nk:\n  s: |\n  c: 1\n---\nbody", R"({"k":{"c":1,"s":""}})", "body"},
      {"---\nl:\n  - >-\n  - x\n---\n", R"({"l":["","x"]})", ""},
      // Of two keys with the same text the later entry wins, whatever their kinds.
      {"---\n1: n\n'1': s\n---\n", R"({"1":"s"})", ""},
      {"---\n'1': s\n1: n\n---\n", R"({"1":"n"})", ""},
      {"no front matter", "{}", "no front matter"},
  };
  for (const auto& c : cases) {
    auto doc = MarkdownDoc::parse_str(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
    EXPECT_EQ(json::dump(doc->frontmatter), c.frontmatter) << c.text;
    EXPECT_EQ(doc->body, c.body) << c.text;
    EXPECT_FALSE(doc->source_path);
  }
}

TEST(MarkdownDoc, FrontMatterErrorsNameTheSource) {
  auto list = MarkdownDoc::parse_str("---\n- a\n---\nx");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "invalid markdown at <inline>: frontmatter must be a YAML mapping");
  auto tagged = MarkdownDoc::parse_str("---\n!!str x\n---\n", std::filesystem::path("/s/SKILL.md"));
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().kind(), HostErrorKind::Markdown);
  auto bad = MarkdownDoc::parse_str("---\na: [\n---\n", std::filesystem::path("/s/SOUL.md"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HostErrorKind::Yaml);
  EXPECT_EQ(bad.error().path(), "/s/SOUL.md");
  for (const char* cut_short : {"---\nkey: \"missing closing quote\n\n---\n", "---\nenabled: true\nmodel gpt-4\n---\n"}) {
    auto r = MarkdownDoc::parse_str(cut_short);
    ASSERT_FALSE(r) << cut_short << " read as " << json::dump(r->frontmatter);
    EXPECT_EQ(r.error().kind(), HostErrorKind::Yaml) << cut_short;
  }
  auto dup = MarkdownDoc::parse_str("---\na: 1\na: 2\n---\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().to_string().find("duplicate field `a`"), std::string::npos);
  auto two = MarkdownDoc::parse_str("---\na: 1\n---\nb: 2\n---\n");  // the block ends at the first closer
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "b: 2\n---\n");
}

TEST(MarkdownDoc, ReadingMissingFileIsAnEmptyDocument) {
  testing::TempRoot tmp;
  auto doc = MarkdownDoc::read(tmp / "SOUL.md");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->is_empty());
  EXPECT_FALSE(doc->source_path);
  testing::write_file(tmp / "RULES.md", "---\nx: 1\n---\n");
  auto read = MarkdownDoc::read(tmp / "RULES.md");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->source_path, tmp / "RULES.md");
  EXPECT_FALSE(read->is_empty());  // an entry of front matter is content
  EXPECT_TRUE(MarkdownDoc::parse_str(" \n\t\n")->is_empty());
}

TEST(SplitBullets, KeepsOnlyMarkerSpaceItems) {
  EXPECT_EQ(split_bullets("# Rules\n- be kind\n*word\n+ plus item\n   - indented  \n-\nplain line\n1. numbered\r\n* star\r\n-  \n"),
            (std::vector<std::string>{"be kind", "plus item", "indented", "star"}));
  EXPECT_EQ(split_bullets("- last without newline"), (std::vector<std::string>{"last without newline"}));
  EXPECT_TRUE(split_bullets("").empty());
}

}  // namespace
}  // namespace kelvo::host
