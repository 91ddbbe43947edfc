/*
 * Checks the small helpers that prepare a remote request: where an API key comes from, what an
 * uploaded file is called and how URLs are put together. Most tests run a table of inputs and
 * expected outputs through one function. The key tests share a helper that reduces a resolved key
 * to text and insists that a failure looks the same whatever its cause. Environment variables and
 * files are set up inside the test that needs them, and key files that could block the reader are
 * tried in child processes.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speech_support/hostile_paths.hpp"
#include "speech_support/temp_dir.hpp"
#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/upload_name.hpp"
#include "stt_remote_core/url.hpp"

namespace kelvo::stt_remote_core {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;
using stt_core::AudioFormat;
using stt_core::SttErrorKind;

// What resolving gives: the key, or nothing for the bare Auth failure.
std::optional<std::string> resolved(const ApiKeySource& source) {
  auto r = source.resolve();
  // Non-fatal checks are used because the fatal ones of GoogleTest need a function that returns
  // void. The text is compared whole, so a failure that named the variable or the path would be
  // noticed.
  if (!r) {
    EXPECT_EQ(r.error().kind(), SttErrorKind::Auth);
    EXPECT_EQ(r.error().display(), "authentication failed");
    return std::nullopt;
  }
  // Copied into a string of its own, since the resolved key ends with this function.
  return std::string(r->expose());
}

TEST(ApiKeys, TextFormsPickTheSourceByCaseSensitivePrefix) {
  struct Case {
    std::string_view text;
    ApiKeySource::Kind kind;
    std::string_view held;
  };
  // Only an exact lower-case prefix at the very start selects a variable or a file. Anything else
  // is the key itself, kept whole: "ENV:DG_KEY" and " env:X" are literals. A prefix with nothing
  // after it still selects its source, and the failure comes later, when it is resolved.
  const Case cases[] = {
      {"env:DG_KEY", ApiKeySource::Kind::Env, "DG_KEY"},
      {"env:", ApiKeySource::Kind::Env, ""},
      {"file:/run/key", ApiKeySource::Kind::File, "/run/key"},
      {"file:", ApiKeySource::Kind::File, ""},
      {"ENV:DG_KEY", ApiKeySource::Kind::Literal, "ENV:DG_KEY"},
      {"file", ApiKeySource::Kind::Literal, "file"},
      {"sk", ApiKeySource::Kind::Literal, "sk"},
      {"", ApiKeySource::Kind::Literal, ""},
      {" env:X", ApiKeySource::Kind::Literal, " env:X"},
  };
  for (const auto& c : cases) {
    ApiKeySource s = ApiKeySource::parse(c.text);
    EXPECT_EQ(s.kind(), c.kind) << c.text;
    EXPECT_EQ(s.held(), c.held) << c.text;
  }
}

TEST(ApiKeys, LiteralsAndVariablesResolveUnchanged) {
  EXPECT_EQ(resolved(ApiKeySource::literal("")), "");
  // Blanks in literals are kept, and so are those in variables below; only key files are trimmed.
  EXPECT_EQ(resolved(ApiKeySource::literal(" k ")), " k ");

  ::unsetenv("KELVO_TEST_KEY");
  EXPECT_EQ(resolved(ApiKeySource::env("KELVO_TEST_KEY")), std::nullopt);
  EXPECT_EQ(resolved(ApiKeySource::env("")), std::nullopt);
  ::setenv("KELVO_TEST_KEY", "", 1);
  // A variable that is set but empty is a valid, empty key, unlike one that is not set.
  EXPECT_EQ(resolved(ApiKeySource::env("KELVO_TEST_KEY")), "");
  ::setenv("KELVO_TEST_KEY", "  spaced \n", 1);
  EXPECT_EQ(resolved(ApiKeySource::env("KELVO_TEST_KEY")), "  spaced \n");
  ::setenv("KELVO_TEST_KEY", "\xff\xfe", 1);
  // The bytes FF and FE cannot occur in UTF-8, so such a value is refused and not passed on in a
  // header.
  EXPECT_EQ(resolved(ApiKeySource::env("KELVO_TEST_KEY")), std::nullopt);
  // Read again on every call: a changed variable counts at once.
  ::setenv("KELVO_TEST_KEY", "second", 1);
  EXPECT_EQ(resolved(ApiKeySource::env("KELVO_TEST_KEY")), "second");
  ::unsetenv("KELVO_TEST_KEY");
}

TEST(ApiKeys, KeyFilesGiveTheirFirstNonBlankLineTrimmed) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string_view content;
    std::optional<std::string> key;
  };
  // In the first case the lines "" and "  \t" are blank and skipped, the third is trimmed on both
  // sides including its carriage return, and the line after it is ignored. Unicode spaces count as
  // blank too. In the last case C3 needs a continuation byte and 28 is none, so the text is not
  // valid UTF-8.
  const Case cases[] = {
      {"third-line", "\n  \t\n  the-key  \r\nignored\n", "the-key"},
      {"single", "abc", "abc"},
      {"bare-cr", "k\r", "k"},
      {"unicode-blank", "\u00a0\u2003\nkey\u3000\n", "key"},
      {"blank", "\n \n\t\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not-utf8", "\xc3\x28key\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path p = dir.write(std::string(c.name), c.content);
    EXPECT_EQ(resolved(ApiKeySource::file(p.string())), c.key) << c.name;
  }
  EXPECT_EQ(resolved(ApiKeySource::file((dir.path() / "missing").string())), std::nullopt);
  // A directory can exist and still be no key file; it fails in the same way as a missing one.
  EXPECT_EQ(resolved(ApiKeySource::file(dir.path().string())), std::nullopt);
}

TEST(ApiKeys, AKeyFileIsARegularFileOfModestSize) {
  TempDir dir;
  std::string at_limit = "the-key\n";
  // The padding goes on the second line, so the key stays the same while the file grows to exactly
  // the limit. That size is accepted, and one more byte is refused.
  at_limit.resize(kMaxKeyFileBytes, '#');
  EXPECT_EQ(resolved(ApiKeySource::file(dir.write("at-limit", at_limit).string())), "the-key");
  EXPECT_EQ(resolved(ApiKeySource::file(dir.write("past-limit", at_limit + "#").string())), std::nullopt);
  // A symbolic link is followed: what counts is that its target is a regular file.
  fs::create_symlink(dir.path() / "at-limit", dir.path() / "link");
  EXPECT_EQ(resolved(ApiKeySource::file((dir.path() / "link").string())), "the-key");
}

// In a child that dies after a second: before such files were refused, resolving blocked in
// open() on the FIFO, in read() on the pipe, and read /dev/zero until memory ran out, all on
// the thread that was preparing the request.
TEST(ApiKeys, AKeyFileThatIsNoRegularFileFailsAtOnce) {
  // In this style the child runs the test binary afresh up to the statement instead of going on
  // from a bare fork, which matters when the parent may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  kelvo::testing::HostilePaths hostile(dir);
  // Without this an empty list would let the loop pass without testing a thing.
  ASSERT_EQ(hostile.all().size(), 3u);
  for (const auto& h : hostile.all()) {
    // The child exits with 0 only if the path was refused with the expected error. Any other
    // result exits with 1, and a child killed by a signal does not count as exited, so both fail
    // the check.
    EXPECT_EXIT(
        {
          kelvo::testing::bound_child(1);
          auto r = ApiKeySource::file(h.path.string()).resolve();
          const bool refused = !r && r.error().kind() == SttErrorKind::Auth && r.error().display() == "authentication failed";
          if (!refused) std::fprintf(stderr, "not refused as Auth\n");
          std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << h.what;
  }
}

TEST(UploadNames, FileNamesWinOverTheGeneratedName) {
  struct Case {
    std::optional<fs::path> path;
    AudioFormat format;
    std::string name;
  };
  // The last real component of the path wins, even when its suffix disagrees with the format, and
  // a trailing slash or "/." is skipped. Paths without a usable name (the root, "." and "..") and
  // names that are not UTF-8 fall back to "audio" with a suffix chosen by the format; PCM gives
  // wav and mu-law gives raw.
  const Case cases[] = {
      {fs::path("/data/clip.m4a"), AudioFormat::of(AudioFormat::Kind::Wav), "clip.m4a"},
      {fs::path("talk"), AudioFormat::of(AudioFormat::Kind::Mp3), "talk"},
      {fs::path("dir/clip.wav/."), AudioFormat::of(AudioFormat::Kind::Mp3), "clip.wav"},
      {fs::path("dir/sub/"), AudioFormat::of(AudioFormat::Kind::Mp3), "sub"},
      {std::nullopt, AudioFormat::of(AudioFormat::Kind::Opus), "audio.opus"},
      {std::nullopt, AudioFormat::pcm(16000, 1, stt_core::SampleFormat::I16), "audio.wav"},
      {std::nullopt, AudioFormat::mulaw(8000), "audio.raw"},
      {fs::path("/"), AudioFormat::of(AudioFormat::Kind::Flac), "audio.flac"},
      {fs::path("a/.."), AudioFormat::of(AudioFormat::Kind::Flac), "audio.flac"},
      {fs::path("."), AudioFormat::of(AudioFormat::Kind::Ogg), "audio.ogg"},
      {fs::path("bad\xff.wav"), AudioFormat::of(AudioFormat::Kind::Ogg), "audio.ogg"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.path, c.format), c.name) << (c.path ? c.path->string() : "none");
}

TEST(UrlHelpers, JoinFollowsReferenceRules) {
  struct Case {
    std::string_view base;
    std::string_view rel;
    std::string joined;
  };
  // Everything after the last slash of the base is replaced, so the trailing slash decides whether
  // "v1" survives: with it the path is kept, without it "v1" is dropped.
  const Case cases[] = {
      {"https://api.example.test/v1/", "audio/transcriptions", "https://api.example.test/v1/audio/transcriptions"},
      {"https://api.example.test/v1", "audio/transcriptions", "https://api.example.test/audio/transcriptions"},
      {"http://127.0.0.1:8080/v2/", "listen", "http://127.0.0.1:8080/v2/listen"},
  };
  for (const auto& c : cases) {
    auto j = join_url(c.base, c.rel);
    ASSERT_TRUE(j) << c.base;
    EXPECT_EQ(*j, c.joined);
  }
  auto bad = join_url("not a url", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SttErrorKind::Internal);
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix
  // and leaves the parser's own text open.
  EXPECT_EQ(bad.error().message().rfind("join URL: ", 0), 0u);
}

TEST(UrlHelpers, QueriesAreFormEncodedAfterAnyExistingQuery) {
  // Form rules differ from those for path segments below: a blank becomes "+" and "~" is encoded,
  // whereas in a path a blank becomes "%20" and "~" stays.
  EXPECT_EQ(form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  EXPECT_EQ(append_query("https://h/v1/listen", {{"model", "nova-3"}, {"language", "en US"}}),
            "https://h/v1/listen?model=nova-3&language=en+US");
  EXPECT_EQ(append_query("https://h/x?a=1", {{"b", "2"}}), "https://h/x?a=1&b=2");
  // A question mark with nothing after it already opens the query, so no "&" is added. The next
  // case puts the query before the fragment, and the last one adds no "?" for an empty list.
  EXPECT_EQ(append_query("https://h/x?", {{"b", "2"}}), "https://h/x?b=2");
  EXPECT_EQ(append_query("https://h/x#frag", {{"b", "2"}}), "https://h/x?b=2#frag");
  EXPECT_EQ(append_query("https://h/x", {}), "https://h/x");
}

TEST(UrlHelpers, PathSegmentsStayOneSegment) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Dots are left alone inside a longer segment but encoded when the segment is just "." or "..",
  // which would otherwise be a step in the path. A percent sign is always encoded, so the input is
  // taken as raw text, not as already encoded.
  const Case cases[] = {{"5a1b-c_d.e~f", "5a1b-c_d.e~f"}, {"a/b", "a%2Fb"}, {"a?b#c", "a%3Fb%23c"}, {"100%", "100%25"},
                        {"..", "%2E%2E"},             {".", "%2E"},       {"a b", "a%20b"},       {"x:y@z", "x:y@z"}};
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(UrlHelpers, AppendedSegmentsNeverClimbOutOfThePath) {
  struct Case {
    std::string_view url;
    std::string_view segment;
    std::string_view out;
  };
  // The segment goes before an existing query and fragment, and a slash at the end of the path is
  // not doubled. In "../../upload" the slashes are encoded, so its dots are harmless text within
  // one segment and stay as they are.
  const Case cases[] = {
      {"https://h/v2/transcript", "abc", "https://h/v2/transcript/abc"},
      {"https://h/v2/transcript/", "abc", "https://h/v2/transcript/abc"},
      {"https://h/v2/transcript", "../../upload?x=1#y", "https://h/v2/transcript/..%2F..%2Fupload%3Fx=1%23y"},
      {"https://h/v2/transcript", "..", "https://h/v2/transcript/%2E%2E"},
      {"https://h/v2/transcript?a=1#f", "id", "https://h/v2/transcript/id?a=1#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_path_segment(c.url, c.segment), c.out) << c.segment;
}

}  // namespace
}  // namespace kelvo::stt_remote_core
