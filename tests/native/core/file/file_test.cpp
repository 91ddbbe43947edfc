#include "core/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fresh_pages.hpp"

namespace kelvo::file {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path at(std::string_view name) const { return dir / name; }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Names in the folder, temporary files included.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

// A path holding a NUL byte must never reach the file its first part names.
TEST_F(Files, APathHoldingANulNamesNoFile) {
  write(at("secret.txt"), "secret");
  const fs::path nul = at(std::string("secret.txt\0.md", 14));
  const std::error_code refused = make_error_code(errc::nul_in_path);
  EXPECT_EQ(refused.message(), "file name contained an unexpected NUL byte");

  EXPECT_EQ(open(nul, O_RDONLY).error(), refused);
  EXPECT_EQ(read_file(nul).error(), refused);
  EXPECT_EQ(write_atomic(nul, "x"), refused);
  EXPECT_EQ(place_new(nul, "x").error(), refused);
  auto root = open(dir, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  EXPECT_EQ(open_at(root->get(), std::string("secret.txt\0x", 12), O_RDONLY).error(), refused);
  EXPECT_FALSE(permissions_of(nul));
  TempFile temp;
  EXPECT_EQ(temp.create(fs::path(std::string("a\0b", 3)), "x", std::nullopt), refused);

  EXPECT_EQ(read(at("secret.txt")), "secret");
  EXPECT_EQ(names(), std::vector<std::string>{"secret.txt"});
}

struct FreshLineCase {
  const char* before;  // the file's content before the append
  const char* after;
};

TEST_F(Files, ARecordAlwaysStartsOnAFreshLine) {
  const FreshLineCase cases[] = {
      {"", "{\"n\":1}\n"},
      {"{\"n\":0}\n", "{\"n\":0}\n{\"n\":1}\n"},
      // A writer died mid-line: the fragment keeps a line of its own.
      {"{\"n\":0}\n{\"tor", "{\"n\":0}\n{\"tor\n{\"n\":1}\n"},
      {"x", "x\n{\"n\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write(at("log.jsonl"), c.before);
    auto fd = open_append(at("log.jsonl"));
    ASSERT_TRUE(fd);
    ASSERT_FALSE(append_record(fd->get(), "{\"n\":1}"));
    EXPECT_EQ(read(at("log.jsonl")), c.after);
  }
  // A file that may only be written is appended to as it is.
  write(at("blind.jsonl"), "x");
  ASSERT_EQ(::chmod(at("blind.jsonl").c_str(), 0200), 0);
  if (::geteuid() != 0) {
    auto fd = open_append(at("blind.jsonl"));
    ASSERT_TRUE(fd);
    ASSERT_FALSE(append_record(fd->get(), "y"));
    ASSERT_EQ(::chmod(at("blind.jsonl").c_str(), 0600), 0);
    EXPECT_EQ(read(at("blind.jsonl")), "xy\n");
  }
}

// Only a regular file takes records: a FIFO (which would hold a large record until someone
// reads it, and swallow a small one), a device or a folder is refused at once, whether the
// append opens the path or is handed a descriptor.
TEST_F(Files, OnlyARegularFileTakesRecords) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  const std::error_code not_regular = make_error_code(errc::not_regular);
  EXPECT_EQ(not_regular.message(), "not a regular file");
  struct Case {
    fs::path path;
    std::error_code code;
  } cases[] = {
      {at("pipe"), not_regular},
      {"/dev/null", not_regular},
      {dir, std::error_code(EISDIR, std::generic_category())},
  };
  for (const auto& c : cases) {
    auto fd = open_append(c.path);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error(), c.code) << c.path;
  }
  // A FIFO that someone reads is no journal either.
  Fd reader(::open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_EQ(open_append(at("pipe")).error(), not_regular);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd r(ends[0]), w(ends[1]);
  EXPECT_EQ(append_record(w.get(), "one"), not_regular);
  ASSERT_EQ(::fcntl(r.get(), F_SETFL, O_NONBLOCK), 0);
  char buf[16];
  EXPECT_EQ(::read(r.get(), buf, sizeof buf), -1) << "nothing was written";
}

// Runs `append` with the file size limit at `limit` bytes, so that a record crossing it is cut
// short as on a full disk, although space could be reserved for it.
template <class F>
void with_file_size_limit(rlim_t limit, F append) {
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  append();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
}

// A record that does not fit is reported and taken back: the file is left as it was, its
// earlier records and a torn last line included, and takes the next record as usual.
TEST_F(Files, ARecordCutShortIsTakenBack) {
  const fs::path log = at("log.jsonl");
  for (const std::string before : {"0123456789\n", "0123456789\n{\"tor"}) {
    SCOPED_TRACE(before);
    write(log, before);
    std::error_code cut;
    with_file_size_limit(before.size() + 5, [&] {
      auto fd = open_append(log);
      ASSERT_TRUE(fd);
      cut = append_record(fd->get(), "abcdefghijkl");
    });
    EXPECT_EQ(cut, make_error_code(errc::short_write));
    EXPECT_EQ(cut.message(), "write was cut short");
    EXPECT_EQ(read(log), before);

    auto fd = open_append(log);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(append_record(fd->get(), "next"));
    EXPECT_EQ(read(log), before + (before.back() == '\n' ? "" : "\n") + "next\n");
  }
}

// Without the file's lock another appender may have written after the cut record, so the
// record is not taken back; the error says that its part stays.
TEST_F(Files, ARecordCutShortWithoutTheLockStaysAndSaysSo) {
  const fs::path log = at("log.jsonl");
  write(log, "0123456789\n");
  Fd holder(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);  // an appender that never lets go
  std::error_code cut;
  with_file_size_limit(16, [&] {
    auto fd = open_append(log);
    ASSERT_TRUE(fd);
    cut = append_record(fd->get(), "abcdefghijkl");
  });
  EXPECT_EQ(cut, make_error_code(errc::short_write_kept));
  EXPECT_EQ(cut.message(), "write was cut short; the part written stays in the file");
  EXPECT_EQ(read(log), "0123456789\nabcde");
}

// A full disk: a small tmpfs filled to the last byte. A record that does not fit leaves the
// log as it was, and once there is room again the next record goes in whole.
TEST_F(Files, AFullDiskLeavesTheFileAsItWas) {
  const fs::path disk = at("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  const fs::path log = disk / "events.jsonl";
  write(log, "{\"n\":0}\n");
  {
    Fd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    const std::string block(4096, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  for (const std::size_t size : {std::size_t{5000}, std::size_t{100000}}) {
    auto fd = open_append(log);
    ASSERT_TRUE(fd);
    const std::error_code failed = append_record(fd->get(), std::string(size, 'x'));
    EXPECT_TRUE(failed) << size;
    EXPECT_TRUE(read(log) == "{\"n\":0}\n") << size << ": " << failed.message();
  }
  fs::remove(disk / "filler");
  auto fd = open_append(log);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(append_record(fd->get(), std::string(5000, 'x')));
  EXPECT_TRUE(read(log) == "{\"n\":0}\n" + std::string(5000, 'x') + "\n");
}

TEST_F(Files, AtomicReplacementKeepsTheModeAndLeavesNoTemporaryFile) {
  const fs::path f = at("SKILL.md");
  ASSERT_FALSE(write_atomic(f, "one"));
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(mode_of(f), 0666 & ~umask_now);

  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_FALSE(write_atomic(f, "two"));
  EXPECT_EQ(read(f), "two");
  EXPECT_EQ(mode_of(f), 0600u);

  ASSERT_FALSE(write_atomic(f, "three", fs::perms::owner_read | fs::perms::group_read));
  EXPECT_EQ(mode_of(f), 0440u);
  EXPECT_EQ(names(), std::vector<std::string>{"SKILL.md"});

  EXPECT_EQ(write_atomic(at("missing/x"), "x"), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(names(), std::vector<std::string>{"SKILL.md"});
}

TEST_F(Files, PlacingANewFileNeverReplacesAnything) {
  ASSERT_TRUE(*place_new(at("a.yaml"), "first", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(mode_of(at("a.yaml")), 0600u);
  EXPECT_FALSE(*place_new(at("a.yaml"), "second"));
  EXPECT_EQ(read(at("a.yaml")), "first");
  // A dangling link is something too: it is not followed to create its target.
  fs::create_symlink(at("elsewhere"), at("b.yaml"));
  EXPECT_FALSE(*place_new(at("b.yaml"), "x"));
  EXPECT_FALSE(fs::exists(at("elsewhere")));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.yaml", "b.yaml"}));
}

// Below a given folder: the folder is followed (and made), nothing below it is, and a step
// names the link in its way or the folder or file it was making.
TEST_F(Files, WritingBelowAFolderFollowsTheFolderAndNoLinkBelowIt) {
  fs::create_directories(at("real"));
  fs::create_directory_symlink(at("real"), at("via"));
  ASSERT_FALSE(write_below(at("via") / "made", "a/./b//c.md", "text"));  // the missing root is made too
  EXPECT_EQ(read(at("real/made/a/b/c.md")), "text");

  fs::create_directory_symlink(at("real/made/a"), at("real/made/alias"));
  auto link = write_below(at("via/made"), "alias/b/c.md", "other");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path, at("via/made/alias"));
  EXPECT_EQ(link->code, make_error_code(errc::symlink_refused));
  EXPECT_EQ(link->code.message(), "refusing to write through a symbolic link");
  EXPECT_EQ(make_folders_below(at("via"), "made/alias/d")->path, at("via/made/alias"));
  EXPECT_FALSE(fs::exists(at("real/made/a/d")));
  EXPECT_EQ(read(at("real/made/a/b/c.md")), "text");

  struct Case {
    fs::path below;
    fs::path named;
    std::error_code code;
  } cases[] = {
      {"../out.md", at("via/../out.md"), std::make_error_code(std::errc::invalid_argument)},
      {at("abs.md"), at("abs.md"), std::make_error_code(std::errc::invalid_argument)},
      {"a/..", at("via/a/.."), std::make_error_code(std::errc::invalid_argument)},
      {std::string("n\0ul/x.md", 8), at("via") / std::string("n\0ul/x.md", 8), make_error_code(errc::nul_in_path)},
      {"made/a/b/c.md/x.md", at("via/made/a/b/c.md"), std::make_error_code(std::errc::not_a_directory)},
      {"made/a/b", at("via/made/a/b"), std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    auto failed = write_below(at("via"), c.below, "x");
    ASSERT_TRUE(failed) << c.below;
    EXPECT_EQ(failed->path, c.named) << c.below;
    EXPECT_EQ(failed->code, c.code) << c.below;
  }
  EXPECT_FALSE(fs::exists(at("out.md")));
  EXPECT_FALSE(fs::exists(at("abs.md")));
}

TEST_F(Files, WritingBelowAFolderWritesOnlyRegularFilesAndNeverWaitsOnAFifo) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto fifo = write_below(dir, "pipe", "x");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->path, at("pipe"));
  EXPECT_EQ(fifo->code, std::make_error_code(std::errc::no_such_device_or_address)) << "no reader: refused at once";

  write(at("old.json"), "an older and longer text");
  fs::permissions(at("old.json"), fs::perms(0644));
  ASSERT_FALSE(write_below(dir, "old.json", "{}", Access::OwnerOnly));
  EXPECT_EQ(read(at("old.json")), "{}");
  EXPECT_EQ(mode_of(at("old.json")), 0600u);
}

// Every whole-file read gives the file's bytes at every size around the steps the buffer form
// reads in, and refuses what is not a regular file (a FIFO without a writer at once) or is past
// the limit before reading it.
TEST_F(Files, AWholeReadGivesEveryByteAndRefusesWhatItMustNotRead) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, pages::kStepBytes - 1, pages::kStepBytes,
                                 2 * pages::kStepBytes + 3}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    write(at("data"), content);
    auto text = read_regular(at("data"));
    ASSERT_TRUE(text) << size;
    EXPECT_TRUE(*text == content) << size;
    auto whole = read_file(at("data"));
    ASSERT_TRUE(whole) << size;
    EXPECT_TRUE(*whole == content) << size;
    auto buffer = read_regular_buffer(at("data"));
    ASSERT_TRUE(buffer) << size;
    ASSERT_EQ(buffer->size, size);
    EXPECT_TRUE(std::string_view(buffer->data.get(), buffer->size) == content) << size;
  }
  write(at("big"), "0123456789");
  EXPECT_EQ(read_regular(at("big"), 9).error(), make_error_code(errc::too_large));
  EXPECT_EQ(read_regular_buffer(at("big"), 9).error(), make_error_code(errc::too_large));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_buffer(at("pipe")).error(), make_error_code(errc::not_regular));
  EXPECT_EQ(read_regular_buffer(dir).error(), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(read_file(at("pipe")).error(), make_error_code(errc::not_regular));
  EXPECT_EQ(read_file(dir).error(), std::error_code(EISDIR, std::generic_category()));
}

// Another process may cut the file short or grow it between its open and its read: it is read
// to where it ends now, or to the size it had when opened, never past that.
TEST_F(Files, AFileThatChangesSizeAfterItsOpenIsReadUpToTheSizeItHadThen) {
  const std::size_t size = 3 * pages::kStepBytes;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  struct Case {
    const char* what;
    std::size_t now;  // the file's size when it is read
  };
  for (const Case c : {Case{"cut inside a step", pages::kStepBytes + 100}, Case{"cut to nothing", 0},
                       Case{"grown", size + 4096}}) {
    write(at("data"), content);
    std::uint64_t opened_size = 0;
    auto fd = open_regular(at("data"), &opened_size);
    ASSERT_TRUE(fd) << c.what;
    ASSERT_EQ(opened_size, size);
    if (c.now > size) {
      std::ofstream(at("data"), std::ios::binary | std::ios::app) << std::string(c.now - size, 'z');
    } else {
      ASSERT_EQ(::truncate(at("data").c_str(), static_cast<off_t>(c.now)), 0);
    }
    auto read = read_buffer(*fd, opened_size);
    ASSERT_TRUE(read) << c.what;
    const std::size_t want = std::min(c.now, size);
    ASSERT_EQ(read->size, want) << c.what;
    EXPECT_TRUE(std::string_view(read->data.get(), read->size) == std::string_view(content).substr(0, want)) << c.what;
  }
}

// Mapping pages in ahead of the writes never changes what the memory holds, the bytes on the
// pages at either end that the buffer shares included.
TEST(FreshPages, MappingInLeavesEveryByteAsItWas) {
  std::vector<std::uint32_t> v;
  v.reserve(3 * pages::kStepBytes / sizeof(std::uint32_t) + 5);
  pages::AheadOfWrites ahead;
  for (std::uint32_t i = 0; v.size() + 1000 <= v.capacity(); ++i) {
    ahead.before_growth(v, 1000);
    for (int k = 0; k < 1000; ++k) v.push_back(i * 1000 + static_cast<std::uint32_t>(k));
  }
  std::vector<char> around(3 * 4096, 'x');
  pages::map_in(around.data() + 4095, 2);
  EXPECT_EQ(std::count(around.begin(), around.end(), 'x'), static_cast<std::ptrdiff_t>(around.size()));
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i) << i;
}

}  // namespace
}  // namespace kelvo::file
