/*
 * Checks how whole files are read from disk: regular files and links to them succeed, while
 * everything else fails with a fixed message. Paths go through read_whole_file directly, or
 * through decode_to_pcm to show that decoding obeys the same rules. Reads that could block run in
 * a child process whose exit code carries the verdict.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "speech_support/audio_fixtures.hpp"
#include "speech_support/hostile_paths.hpp"
#include "speech_support/temp_dir.hpp"
#include "stt_core/audio_input.hpp"
#include "stt_core/decode.hpp"
#include "stt_core/read_file.hpp"

namespace kelvo::stt_core {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::HostilePaths;
using kelvo::testing::TempDir;

// The display of a failed read, or "read N bytes".
std::string outcome(const SttResult<Bytes>& r) {
  // Success and failure both become text, so one string comparison covers either and shows what
  // happened instead.
  if (r) return "read " + std::to_string(r->size()) + " bytes";
  return r.error().display();
}

TEST(ReadWholeFile, RegularFilesAndLinksToThemAreReadWhole) {
  TempDir dir;
  const std::string content(200000, 'a');
  const fs::path file = dir.write("clip.wav", content);
  fs::create_symlink(file, dir.path() / "link.wav");
  for (const fs::path& p : {file, dir.path() / "link.wav"}) {
    auto r = read_whole_file(p);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->view(), content) << p;
  }
  // An empty file is a success with 0 bytes, not an error.
  EXPECT_EQ(outcome(read_whole_file(dir.write("empty.wav", ""))), "read 0 bytes");
}

TEST(ReadWholeFile, FoldersAndBrokenLinksKeepTheSystemsTexts) {
  TempDir dir;
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  // The two links point at each other, so resolving either one never reaches a file.
  fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
  fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
  EXPECT_EQ(outcome(read_whole_file(dir.path())), "io: Is a directory");
  EXPECT_EQ(outcome(read_whole_file(dir.path() / "dangling")), "io: No such file or directory");
  EXPECT_EQ(outcome(read_whole_file(dir.path() / "loop-a")), "io: Too many levels of symbolic links");
  EXPECT_EQ(outcome(read_whole_file(dir.path() / "missing")), "io: No such file or directory");
}

// In a child that dies after a second: before such paths were refused, the FIFO never came
// back from open(), the pipe never from read(), and /dev/zero read until memory ran out.
TEST(ReadWholeFile, AnythingButARegularFileIsRefusedAtOnceNamingThePath) {
  // The threadsafe style starts the test program afresh for the child, which reruns this test up
  // to the death statement and so makes its own folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  HostilePaths hostile(dir);
  ASSERT_EQ(hostile.all().size(), 3u);
  for (const auto& h : hostile.all()) {
    // The child exits with 0 only if the text matches. The empty pattern accepts whatever it
    // prints to stderr, so a mismatch can be explained there.
    EXPECT_EXIT(
        {
          kelvo::testing::bound_child(1);
          const std::string got = outcome(read_whole_file(h.path));
          const std::string want = "io: " + h.path.string() + ": not a regular file";
          if (got != want) std::fprintf(stderr, "got \"%s\", want \"%s\"\n", got.c_str(), want.c_str());
          std::_Exit(got == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << h.what;
  }
}

TEST(ReadWholeFile, DecodingReadsThroughALinkAndRefusesAFifo) {
  TempDir dir;
  // Four samples in one channel must come back as four decoded samples.
  const fs::path wav = dir.write("tone.wav", kelvo::testing::wav_i16({100, -100, 200, -200}, 1, 8000));
  fs::create_symlink(wav, dir.path() / "tone-link.wav");
  auto decoded = decode_to_pcm(audio_file(dir.path() / "tone-link.wav"));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->samples.size(), 4u);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kelvo::testing::bound_child(1);
        HostilePaths hostile(dir);
        const fs::path fifo = hostile.all().at(0).path;
        auto r = decode_to_pcm(audio_file(fifo));
        std::_Exit(!r && r.error().display() == "io: " + fifo.string() + ": not a regular file" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::stt_core
