/*
 * Reads files through a memory mapping by copying bytes out of it, and checks the result against
 * real files in a temporary directory. The tests write a known byte pattern, open the file with a
 * minimum size, and compare what copy_out returns with the same slice of the pattern. They also
 * fix which paths are refused, which files open successfully yet yield no mapping, and what is
 * read after the file shrinks or grows underneath.
 */
#include "core/mapped_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::file {
namespace {

class Mapped : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so the test body does not run and dir stays empty.
    if (!MappedFile::usable()) GTEST_SKIP() << "this process may not copy out of its own mappings";
    std::string tmpl = (fs::temp_directory_path() / "kelvo-mapped-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // TearDown runs after a skip or a failed mkdtemp too; dir is still empty then and there is
    // nothing to remove.
    if (!dir.empty()) fs::remove_all(dir);
  }

  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path p = dir / name;
    // The unnamed stream is closed at the end of the statement, so the content is in the file
    // before a test opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string content_of(std::size_t size) {
    std::string s(size, '\0');
    // The i / 4093 term makes pages differ: without it, byte 4096 would equal byte 0, and a copy
    // from the wrong page could pass.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return s;
  }
  // What copy_out gives at `offset`, up to `n` bytes, or "error: …".
  static std::string copied(const MappedFile& m, std::size_t offset, std::size_t n) {
    std::string out(n, '\x7f');
    auto got = m.copy_out(offset, out.data(), n);
    if (!got) return "error: " + got.error().message();
    out.resize(*got);
    return out;
  }

  fs::path dir;
};

TEST_F(Mapped, OnlyFilesWorthMappingAreMappedAndEveryByteComesOut) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t size : {MappedFile::kWorthwhile, MappedFile::kWorthwhile + 3 * page + 7}) {
    const std::string content = content_of(size);
    auto opened = MappedFile::open(write("data", content), MappedFile::kWorthwhile);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(*opened) << size;
    const MappedFile& m = **opened;
    ASSERT_EQ(m.size(), size);
    struct Case {
      std::size_t offset, n;
    };
    for (const Case c : {Case{0, 1}, Case{0, page}, Case{page - 1, 2}, Case{page, 65536}, Case{size - 5, 5},
                         Case{size - 5, 100}, Case{size, 10}, Case{size + 10, 10}, Case{0, size}}) {
      // Asking for 100 bytes at size - 5 must give 5, and asking at size + 10 must give none. The
      // start is clamped as well, because substr throws when it lies past the end.
      const std::size_t want = c.offset < size ? std::min(c.n, size - c.offset) : 0;
      EXPECT_EQ(copied(m, c.offset, c.n), content.substr(std::min(c.offset, size), want))
          << size << " at " << c.offset << " +" << c.n;
    }
  }
  auto small = MappedFile::open(write("small", content_of(MappedFile::kWorthwhile - 1)), MappedFile::kWorthwhile);
  ASSERT_TRUE(small);
  EXPECT_FALSE(*small) << "read instead";
  // The minimum is 0 here, so it is not the threshold that turns the empty file away.
  auto empty = MappedFile::open(write("empty", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "nothing to map";
}

TEST_F(Mapped, WhatOpenRegularRefusesIsRefusedAlike) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(MappedFile::open(dir / "pipe", 0).error(), make_error_code(errc::not_regular));
  EXPECT_EQ(MappedFile::open(dir, 0).error(), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(MappedFile::open(dir / "missing", 0).error(), std::error_code(ENOENT, std::generic_category()));
}

// Another process may cut the file short or grow it while it is mapped. Touching a page past
// its new end would raise SIGBUS and end the process; copying out reads it to its end instead.
TEST_F(Mapped, AFileCutShortWhileMappedIsReadToItsNewEnd) {
  const std::size_t size = 3 * MappedFile::kWorthwhile;
  const std::string content = content_of(size);
  const fs::path p = write("data", content);
  auto opened = MappedFile::open(p, MappedFile::kWorthwhile);
  ASSERT_TRUE(opened && *opened);
  const MappedFile& m = **opened;
  const std::size_t cut = MappedFile::kWorthwhile + 100;  // inside a page: its tail reads as zeros
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(cut)), 0);

  EXPECT_EQ(copied(m, 0, 4096), content.substr(0, 4096));
  EXPECT_EQ(copied(m, cut - 50, 8192), content.substr(cut - 50, 50));
  EXPECT_EQ(copied(m, cut, 8192), "");
  EXPECT_EQ(copied(m, 2 * MappedFile::kWorthwhile, 65536), "");
  EXPECT_EQ(m.size(), size) << "the size it was opened with";

  // Grown again past where it was mapped: only what the mapping covers, and the new bytes.
  std::ofstream(p, std::ios::binary | std::ios::app) << std::string(size, 'z');
  EXPECT_EQ(copied(m, cut, 16), std::string(16, 'z'));
  // The file now reaches beyond the mapping, so 8 of the 64 bytes asked for are returned.
  EXPECT_EQ(copied(m, size - 8, 64), std::string(8, 'z'));
}

}  // namespace
}  // namespace kelvo::file
