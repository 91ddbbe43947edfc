/*
 * Checks the splitters by what they return: piece texts, ids, metadata and error messages. The
 * recursive splitter is held against a table written by hand and against ReferenceSplitter on
 * random text from a fixed seed. Small helpers make a splitter, run it and reduce the documents to
 * plain strings for comparison. The semantic tests drive coroutines through run, with an embedder
 * whose vectors and failures are scripted, and the last test chains several splitters so that ids
 * gain one suffix per stage.
 */
#include <random>
#include <thread>

#include "ingest/recursive_splitter.hpp"
#include "ingest/semantic_splitter.hpp"
#include "ingest/text_splitters.hpp"
#include "recursive_reference.hpp"
#include "support.hpp"

namespace kelvo::ingest {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Turns refused sizes into an exception carrying the error text, so a bad pair fails the calling
// test with its reason. The tests of refusals call make directly instead.
Strings recursive(std::size_t chunk, std::size_t overlap, std::string_view text) {
  auto s = RecursiveCharacterSplitter::make(chunk, overlap);
  if (!s) throw std::runtime_error(s.error().display());
  return (*s)->split_text(text);
}

TEST(RecursiveSplitter, CutsMergesAndOverlaps) {
  struct Case {
    std::size_t chunk, overlap;
    std::string text;
    Strings pieces;
  };
  const std::string abc = "aaaa\n\nbbbb\n\ncccc";
  // In the first row "aaaa" and "bbbb" with their separator make 4 + 2 + 4 = 10 characters,
  // exactly the limit; "cccc" would bring it to 16. The rows of 25 x give the same pieces with and
  // without overlap, because the final cut adds none. In the last row the space level yields
  // "aaa", "aabbb", "bbccc"; the line feed level then prepends two characters again, giving
  // "aaaabbb", which is 7 long for a limit of 6.
  const Case cases[] = {
      {10, 0, abc, {"aaaa\n\nbbbb", "cccc"}},
      {10, 3, abc, {"aaaa\n\nbbbb", "bbbcccc"}},
      {10, 0, "", {""}},
      {10, 3, "0123456789", {"0123456789"}},              // fits: no overlap
      {10, 0, "éééééééééé", {"éééééééééé"}},            // lengths count characters
      {10, 0, std::string(25, 'x'), {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x')}},
      {10, 3, std::string(25, 'x'), {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x')}},
      {10, 0, "aaaa\n\n\n\nbbbbbbbb", {"aaaa\n\n", "bbbbbbbb"}},  // the empty piece keeps its separator
      // Coarse pieces that are still too long go down one separator, not back to the first.
      {8, 0, "aa bb cc dd\n\nee", {"aa bb cc", "dd", "ee"}},
      {8, 0, "one. two. three", {"one. two", "three"}},
      // Each level gives its own overlap; pieces from a deeper level keep theirs.
      {6, 2, "aaa bbb ccc\nddd", {"aaa", "aaaabbb", "bbbbccc", "ccddd"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recursive(c.chunk, c.overlap, c.text), c.pieces) << c.chunk << "/" << c.overlap << " " << c.text;
  }
}

TEST(RecursiveSplitter, FinalCutNeverBreaksACharacter) {
  // Two-byte characters: cutting every 3 bytes would split them; pieces are 3 characters.
  EXPECT_EQ(recursive(3, 0, "ééééééé"), (Strings{"ééé", "ééé", "é"}));
  // Mixed widths: 4-byte emoji between ASCII.
  const Strings got = recursive(2, 1, "a😀b😀c");
  // The overlap of 1 leaves no trace: without separators the text goes straight to the final cut.
  EXPECT_EQ(got, (Strings{"a😀", "b😀", "c"}));
  // These three bytes are U+FFFD, the replacement character, which would show that a broken
  // character had been patched over.
  for (const auto& p : got) EXPECT_EQ(p.find("\xEF\xBF\xBD"), std::string::npos);
}

// The splitter passes pieces on level by level as it finds them; the list-per-level
// definition must give the same pieces, byte for byte, for every mix of separators, widths
// of characters (ill-formed bytes included), chunk sizes and overlaps.
TEST(RecursiveSplitter, StreamedPiecesEqualTheListDefinition) {
  struct Family {
    const char* name;
    std::vector<std::string> tokens;
  };
  const Family families[] = {
      {"everything", {"a", "bb", "word", "é", "😀", "中文", " ", "\n", "\n\n", ". ", ".", "\n\n\n", "  "}},
      {"no separator", {"a", "bcd", "é", "😀", "."}},
      {"spaces only", {"ab", "c", "é", " ", "  "}},
      {"line feeds only", {"ab", "c", "😀", "\n"}},
      {"blank lines and sentences", {"abc", "de", "\n\n", ". ", "\n\n\n\n"}},
      {"separators only", {" ", "\n", "\n\n", ". "}},
      {"wide characters", {"é", "😀", "中", " ", "\n", ". "}},
      {"ill-formed bytes", {"\x80", "\xC3", "\xBF\xBF", "ab", " ", "\n", ". ", "é"}},
  };
  // The engine's output is laid down by the standard while that of the distributions is not, so a
  // fixed seed with plain % gives the same texts with any standard library and a failure can be
  // repeated.
  std::mt19937 rng(20240611);
  for (const Family& f : families) {
    for (int round = 0; round < 200; ++round) {
      // Even rounds use limits of 1 to 12, where nearly everything is cut; odd rounds go up to 90,
      // so that merging gets long runs to work on.
      const std::size_t chunk = 1 + rng() % (round % 2 == 0 ? 12 : 90);
      // The remainder keeps the overlap below chunk, as make demands; a chunk of 1 leaves only 0.
      // Every fourth round forces 0 to cover the path without overlap.
      const std::size_t overlap = round % 4 == 0 ? 0 : rng() % chunk;
      std::string text;
      // Counts tokens, not characters, and may be 0, which tests the empty text.
      const std::size_t n = rng() % (round % 2 == 0 ? 40 : 300);
      for (std::size_t i = 0; i < n; ++i) text += f.tokens[rng() % f.tokens.size()];
      ASSERT_EQ(recursive(chunk, overlap, text), ReferenceSplitter(chunk, overlap).split(text))
          << f.name << " chunk " << chunk << " overlap " << overlap << " text [" << text << "]";
    }
  }
  // Prose of a few hundred kilobytes with the sizes users pick.
  std::string prose;
  const char* words[] = {"the", "engine", "splits", "text", "into", "chunks", "über", "😀"};
  // Sentences have 6 to 16 words. Every fifteenth ends a paragraph and the other multiples of five
  // end a line, so each separator occurs at its own spacing.
  for (int k = 1; prose.size() < 300'000; ++k) {
    for (int w = 0; w < 6 + k % 11; ++w) prose.append(words[rng() % 8]).append(" ");
    prose += k % 15 == 0 ? ".\n\n" : k % 5 == 0 ? ".\n" : ". ";
  }
  // The pair 300 and 299 is the largest overlap that size allows.
  for (auto [chunk, overlap] : {std::pair<std::size_t, std::size_t>{1000, 200}, {1000, 0}, {300, 299}, {64, 16}}) {
    EXPECT_EQ(recursive(chunk, overlap, prose), ReferenceSplitter(chunk, overlap).split(prose)) << chunk << "/" << overlap;
  }
}

TEST(RecursiveSplitter, RefusesSizesThatCannotProgress) {
  EXPECT_EQ(RecursiveCharacterSplitter::make(0, 0).error().display(),
            "internal: recursive_character_splitter: chunk_size must be at least 1");
  // An overlap equal to the size is refused too, not only a larger one. The arguments are size
  // then overlap, while the message names the overlap first.
  EXPECT_EQ(RecursiveCharacterSplitter::make(5, 5).error().display(),
            "internal: recursive_character_splitter: overlap (5) must be less than chunk_size (5)");
  EXPECT_EQ(TokenSplitter::make(3, 7).error().display(),
            "internal: token_splitter: overlap (7) must be less than chunk_size (3)");
  EXPECT_FALSE(TokenSplitter::make(0, 0));
  // The smallest pair that is accepted.
  EXPECT_TRUE(RecursiveCharacterSplitter::make(1, 0));
}

TEST(RecursiveSplitter, ChunksCarryIdsAndCopiedMetadata) {
  auto s = *RecursiveCharacterSplitter::make(10, 0);
  Document parent("d", "aaaa\n\nbbbb\n\ncccc", json::Value{{"k", {1, 2}}}, 0.7f);
  auto chunks = *s->split(parent);
  EXPECT_EQ(ids(chunks), (Strings{"d#chunk0", "d#chunk1"}));
  // Metadata is carried over but the score is not: the parent's 0.7 becomes 0.
  for (const auto& c : chunks) {
    EXPECT_EQ(c.metadata, parent.metadata);
    EXPECT_EQ(c.score, 0.0f);
  }
  // An empty document still gives one chunk here, whereas the token, markdown and code splitters
  // give none.
  EXPECT_EQ(ids(*s->split(Document("e", ""))), (Strings{"e#chunk0"}));
  // Numbering starts again for each parent, so the chunk of "e" is chunk0 and not chunk2.
  auto all = *s->split_all({parent, Document("e", "x")});
  EXPECT_EQ(ids(all), (Strings{"d#chunk0", "d#chunk1", "e#chunk0"}));
}

Strings tokens(std::size_t chunk, std::size_t overlap, const std::string& text) {
  return texts(*(*TokenSplitter::make(chunk, overlap))->split(Document("d", text)));
}

TEST(TokenSplitter, Windows) {
  EXPECT_EQ(tokens(2, 1, "a b c d e"), (Strings{"a b", "b c", "c d", "d e"}));
  // Windows advance by size minus overlap, here 4 - 1 = 3, and so start at w0, w3 and w6. The
  // third reaches w9, so no further window holding only the overlap follows.
  EXPECT_EQ(tokens(4, 1, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9"), (Strings{"w0 w1 w2 w3", "w3 w4 w5 w6", "w6 w7 w8 w9"}));
  // Any run of white space parts tokens, the no-break space included, and a single space joins
  // them again, so the original spacing is lost.
  EXPECT_EQ(tokens(3, 0, "a\n\nb  c\td\u00a0e"), (Strings{"a b c", "d e"}));
  EXPECT_TRUE(tokens(3, 0, " \n\t ").empty());
  auto chunks = *(*TokenSplitter::make(1, 0))->split(Document("d", "x y"));
  EXPECT_EQ(ids(chunks), (Strings{"d#tk0", "d#tk1"}));
}

Strings markdown(const std::string& text, std::uint8_t level = 3) {
  return texts(*MarkdownHeaderSplitter(level).split(Document("d", text)));
}

TEST(MarkdownHeaderSplitter, Sections) {
  // A last line without a line feed gains one.
  EXPECT_EQ(markdown("abc"), (Strings{"abc\n"}));
  EXPECT_TRUE(markdown("").empty());
  EXPECT_EQ(markdown("# A\n# B\ntext"), (Strings{"# A\n", "# B\ntext\n"}));
  // A header of any accepted depth is written back with a single #. The closing ## stays part of
  // the title, and the carriage return is dropped.
  EXPECT_EQ(markdown("intro\n## Title ##\r\nbody\n"), (Strings{"intro\n", "# Title ##\nbody\n"}));
  // Too deep, no space, a tab: body lines. Indented headers count.
  EXPECT_EQ(markdown("#### deep\n#tag\n#\tx\n   ## Indented\n  keep"),
            (Strings{"#### deep\n#tag\n#\tx\n", "# Indented\n  keep\n"}));
  // A blank title gives the body alone.
  EXPECT_EQ(markdown("a\n#  \nb"), (Strings{"a\n", "b\n"}));
  EXPECT_EQ(ids(*MarkdownHeaderSplitter().split(Document("d", "# A\n# B"))), (Strings{"d#section0", "d#section1"}));
}

TEST(CodeSplitter, DefinitionsOpenChunks) {
  // The decorator does not open a chunk, so it stays with the import above and is parted from its
  // function. An indented def does open one, which leaves "class C:" alone.
  const std::string py = "import os\n@cache\ndef f():\n    return 1\nclass C:\n    def m(self):\n        pass\n";
  EXPECT_EQ(texts(*CodeSplitter(CodeLang::Python).split(Document("d", py))),
            (Strings{"import os\n@cache\n", "def f():\n    return 1\n", "class C:\n", "    def m(self):\n        pass\n"}));
  // Neither "async fn" nor "enum" at the start of a line opens a chunk, while a plain "fn" does.
  // The carriage return at the end is dropped.
  const std::string rs = "pub(crate) fn a() {}\nasync fn b() {}\nenum E {}\nfn c() {}\r\n";
  EXPECT_EQ(texts(*CodeSplitter(CodeLang::Rust).split(Document("d", rs))),
            (Strings{"pub(crate) fn a() {}\nasync fn b() {}\nenum E {}\n", "fn c() {}\n"}));
  // The keyword must end where the word ends: "functionx" is an ordinary line.
  EXPECT_EQ(texts(*CodeSplitter(CodeLang::Js).split(Document("d", "let x\nfunctionx\n"))), (Strings{"let x\nfunctionx\n"}));
  EXPECT_TRUE(CodeSplitter(CodeLang::Js).split(Document("d", ""))->empty());
  EXPECT_EQ(ids(*CodeSplitter(CodeLang::Js).split(Document("d", "function a\nfunction b"))), (Strings{"d#code0", "d#code1"}));
}

// The splitters are given the address of this function, so the runtime is asked for only when one
// of them calls it.
runtime::Runtime& blocking_rt() { return runtime::Runtime::named("kelvo-test-sem", 2); }

// Sentences A, B, C, D with A~B alike, B~C unlike, C~D alike.
std::shared_ptr<ScriptedEmbedder> topic_embedder() {
  auto e = std::make_shared<ScriptedEmbedder>();
  // By cosine, A with B and C with D come to about 0.99 and B with C to about 0.11, so a threshold
  // of 0.75 separates the text between B and C.
  e->table = {{"A", {1, 0}}, {"B", {0.9f, 0.1f}}, {"C", {0, 1}}, {"D", {0.1f, 0.9f}}};
  return e;
}

TEST(SemanticSplitter, GroupsNeighbouringSentences) {
  auto e = topic_embedder();
  SemanticSplitter s(e, 0.75f, 2000, &blocking_rt);
  Document parent("d", "A. B. C. D.", json::Value{{"m", 1}}, 0.5f);
  auto chunks = run(s.split_async(parent));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(texts(*chunks), (Strings{"A. B", "C. D"}));
  EXPECT_EQ(ids(*chunks), (Strings{"d#sem0", "d#sem1"}));
  EXPECT_EQ((*chunks)[0].metadata, parent.metadata);
  EXPECT_EQ((*chunks)[0].score, 0.0f);
  // All four sentences go to the embedder in one batch.
  EXPECT_EQ(e->batches.load(), 1);

  struct Case {
    float threshold;
    std::size_t max_chars;
    Strings pieces;
  };
  // A cosine lies between -1 and 1, so a threshold of 2 joins nothing and one of -2 would join
  // everything, leaving the length limit to decide. With 4, "A. B" fits exactly and adding ". C"
  // would make 7. A limit of 0 still gives one piece per sentence.
  const Case cases[] = {{2.0f, 2000, {"A", "B", "C", "D"}}, {-2.0f, 2000, {"A. B. C. D"}}, {-2.0f, 0, {"A", "B", "C", "D"}},
                        {-2.0f, 4, {"A. B", "C. D"}}};
  for (const Case& c : cases) {
    SemanticSplitter t(e, c.threshold, c.max_chars, &blocking_rt);
    EXPECT_EQ(texts(*run(t.split_async(parent))), c.pieces) << c.threshold << " " << c.max_chars;
  }
}

TEST(SemanticSplitter, FewerThanTwoSentencesReturnTheDocument) {
  auto e = topic_embedder();
  SemanticSplitter s(e, 0.75f, 2000, &blocking_rt);
  // Covers no text, no full stop, only full stops and blanks, and a single sentence. The parent
  // itself comes back, not a chunk made from it.
  for (const char* text : {"", "no period here", " . .. ", "one."}) {
    Document parent("p", text, nullptr, 0.25f);
    auto out = run(s.split_async(parent));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], parent);
  }
  // With nothing to compare, the embedder is not called.
  EXPECT_EQ(e->batches.load(), 0);
}

TEST(SemanticSplitter, FailuresAreReportedNotEmptied) {
  auto e = topic_embedder();
  // One sentence without a vector fails the whole split, even though A and B could be grouped.
  e->failing = {"C"};
  SemanticSplitter s(e, 0.75f, 2000, &blocking_rt);
  auto out = run(s.split_async(Document("d", "A. B. C")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "internal: cannot embed C");

  // An embedder that answers too few vectors.
  struct Short : embed::Embedder {
    std::size_t dim() const override { return 1; }
    Task<Result<embed::Embedding>> embed(std::string) override { co_return embed::Embedding{1}; }
    Task<Result<std::vector<embed::Embedding>>> embed_batch(std::vector<std::string>) override {
      co_return std::vector<embed::Embedding>{{1}};
    }
  };
  SemanticSplitter short_one(std::make_shared<Short>(), 0.5f, 10, &blocking_rt);
  // Sentences and vectors are matched by position, so a short answer has to be reported before any
  // comparison.
  EXPECT_EQ(run(short_one.split_async(Document("d", "a. b"))).error().display(),
            "internal: semantic splitter: the embedder gave 1 vectors for 2 sentences");
}

TEST(SemanticSplitter, SynchronousSplitBlocksOffRuntimeAndRefusesOnOne) {
  auto e = topic_embedder();
  auto s = std::make_shared<SemanticSplitter>(e, 0.75f, 2000, &blocking_rt);
  EXPECT_EQ(texts(*s->split(Document("d", "A. B. C"))), (Strings{"A. B", "C"}));
  // On a runtime thread the blocking form would wait on the pool it may be starving.
  auto on_runtime = run([](std::shared_ptr<SemanticSplitter> s) -> Task<Result<Documents>> {
    // s comes in as a parameter, which the coroutine frame keeps, rather than as a capture, which
    // would live in the lambda object.
    co_return s->split(Document("d", "A. B"));
  }(s));
  ASSERT_FALSE(on_runtime);
  EXPECT_NE(on_runtime.error().display().find("runtime thread"), std::string::npos);
}

TEST(ApplySplitters, ChainsInOrderAndStopsAtAFailure) {
  Documents docs = {Document("a", "# H\nx y z\n"), Document("b", "p q")};
  // An empty chain hands the documents back unchanged.
  EXPECT_EQ(*run(apply_splitters({}, docs)), docs);
  std::vector<SplitterPtr> chain = {std::make_shared<MarkdownHeaderSplitter>(), *TokenSplitter::make(2, 0)};
  auto out = run(apply_splitters(chain, docs));
  ASSERT_TRUE(out);
  // Each stage adds its suffix to the id it receives. The header mark counts as a token, so the
  // section of "a" holds #, H, x, y and z, which windows of two turn into three pieces.
  EXPECT_EQ(ids(*out), (Strings{"a#section0#tk0", "a#section0#tk1", "a#section0#tk2", "b#section0#tk0"}));
  EXPECT_EQ(texts(*out), (Strings{"# H", "x y", "z", "p q"}));

  auto e = topic_embedder();
  e->failing = {"q"};
  chain.push_back(std::make_shared<SemanticSplitter>(e, 0.5f, 100, &blocking_rt));
  // The first two stages succeed and leave "p. q" in one piece; the error comes from the third
  // stage and replaces the whole result.
  auto failed = run(apply_splitters(chain, {Document("c", "p. q")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "internal: cannot embed q");
}

}  // namespace
}  // namespace kelvo::ingest
