#include "core/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "core/fresh_pages.hpp"
#include "core/uuid.hpp"

namespace kelvo::file {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelvo.file"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::nul_in_path: return "file name contained an unexpected NUL byte";
      case errc::short_write: return "write was cut short";
      case errc::not_regular: return "not a regular file";
      case errc::symlink_refused: return "refusing to write through a symbolic link";
      case errc::too_large: return "file too large to read";
      case errc::short_write_kept: return "write was cut short; the part written stays in the file";
    }
    return "unknown file error";
  }
};

// A failed Result<bool>: the error code alone would convert to the value.
Result<bool> failed(std::error_code ec) { return Result<bool>(boost::system::in_place_error, ec); }

// The folder a path lies in, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

const std::error_category& category() noexcept {
  static const Category c;
  return c;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

bool has_nul(const fs::path& path) noexcept { return path.native().find('\0') != std::string::npos; }

bool is_directory(const fs::path& path) noexcept {
  if (has_nul(path)) return false;
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { (void)close(); }

std::error_code Fd::close() noexcept {
  if (fd_ < 0) return {};
  const int fd = release();
  // After a failed close the descriptor is gone all the same: never retried.
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

Result<Fd> open(const fs::path& path, int flags, mode_t mode) {
  if (has_nul(path)) return make_error_code(errc::nul_in_path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return Fd(fd);
}

Result<Fd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  if (name.find('\0') != std::string::npos) return make_error_code(errc::nul_in_path);
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return Fd(fd);
}

namespace {

// What the file a descriptor names is, as the readers and the appenders refuse it: a folder
// is EISDIR (what writing to one says), anything else but a regular file errc::not_regular.
std::error_code check_regular(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::error_code(EISDIR, std::generic_category());
  if (!S_ISREG(st.st_mode)) return make_error_code(errc::not_regular);
  return {};
}

// Puts a descriptor opened without blocking back in blocking mode: only the open needed it,
// and the reads and writes of a regular file should wait for the disk as usual.
std::error_code set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

}  // namespace

Result<Fd> open_append(const fs::path& path, int extra_flags, int dir_fd) {
  if (has_nul(path)) return make_error_code(errc::nul_in_path);
  // Without blocking: a FIFO in the file's place would hold the open until someone reads it
  // (the write-only open) or take records nobody reads; a terminal must not become ours.
  const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags;
  int fd;
  do {
    fd = ::openat(dir_fd, path.c_str(), O_RDWR | flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // A file that may be written but not read is appended to blind.
  if (fd < 0 && errno == EACCES) {
    do {
      fd = ::openat(dir_fd, path.c_str(), O_WRONLY | flags, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  // Only a special file (a FIFO without a reader, a socket, a device without its driver)
  // answers an open with ENXIO.
  if (fd < 0 && errno == ENXIO) return make_error_code(errc::not_regular);
  if (fd < 0) return last_error();
  Fd out(fd);
  struct stat st{};
  if (auto ec = check_regular(out.get(), st)) return ec;
  // O_NONBLOCK stays: it changes nothing for a regular file, whose writes wait for the disk
  // all the same.
  return out;
}

Result<std::string> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  auto fd = open_regular(path);
  if (!fd) return fd.error();
  return read_all(fd->get());
}

Result<Fd> open_regular(const fs::path& path, std::uint64_t* size) {
  auto fd = open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st{};
  if (auto ec = check_regular(fd->get(), st)) return ec;
  if (auto ec = set_blocking(fd->get())) return ec;
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

namespace {

// Reads up to `size` bytes into `buf`, mapping each step of it in just before the read fills
// it; answers how many came, fewer at the end of the file. On a failure what was read may be a
// secret and is wiped.
Result<std::size_t> read_into(int fd, char* buf, std::size_t size, bool map_in) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t want = std::min(size - got, pages::kStepBytes);
    if (map_in) pages::map_in(buf + got, want);
    const ssize_t n = ::read(fd, buf + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      ::explicit_bzero(buf, size);
      return ec;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::string> read_regular(const fs::path& path, std::uint64_t limit) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, &size);
  if (!fd) return fd.error();
  if (size > limit || size > std::string().max_size()) return make_error_code(errc::too_large);
  std::string out(static_cast<std::size_t>(size), '\0');
  auto got = read_into(fd->get(), out.data(), out.size(), false);
  if (!got) return got.error();
  out.resize(*got);  // never grows: the buffer stays where it is
  return out;
}

Result<Buffer> read_regular_buffer(const fs::path& path, std::uint64_t limit) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, &size);
  if (!fd) return fd.error();
  if (size > limit) return make_error_code(errc::too_large);
  return read_buffer(*fd, size);
}

Result<Buffer> read_buffer(const Fd& fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) return make_error_code(errc::too_large);
  Buffer out;
  out.data.reset(new char[static_cast<std::size_t>(size)]);  // not zero-filled: the read fills it
  auto got = read_into(fd.get(), out.data.get(), static_cast<std::size_t>(size), size >= pages::kStepBytes);
  if (!got) return got.error();
  out.size = *got;
  return out;
}

std::error_code write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return make_error_code(errc::short_write);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Takes the file's advisory lock (exclusive, or as `how` says), waiting a little at most: an
// appender that holds it that long (or a process that never lets go) is not worth hanging
// for, and the append then goes ahead unlocked. Answers whether the lock was taken.
bool lock_briefly(int fd, int how = LOCK_EX) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

}  // namespace

namespace {

// Sets `size` bytes aside at the end of the file `st` describes, without changing its size,
// so that a write of them cannot run out of room midway. Fails only for want of room; a file
// system that cannot set room aside is written to as it is. Most records fit the room its
// last block has left, and then nothing needs to be asked.
std::error_code reserve(int fd, const struct stat& st, std::size_t size) {
  const auto end = static_cast<std::uint64_t>(st.st_size);
  if (end > static_cast<std::uint64_t>(INT64_MAX) - size) return {};
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= end + size) return {};
  int r;
  do {
    r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == ENOSPC || errno == EDQUOT)) return last_error();
  return {};
}

}  // namespace

std::error_code append_record(int fd, std::string_view record) {
  // Appenders through this kit look and write under the file's advisory lock: the size of a
  // file another write is still filling can end inside that record, which would look like a
  // torn line, and only under the lock can a cut record be taken back (see below).
  struct stat st{};
  if (auto ec = check_regular(fd, st)) return ec;
  const bool locked = lock_briefly(fd);
  struct Unlock {
    int fd;
    bool locked;
    ~Unlock() {
      if (locked) ::flock(fd, LOCK_UN);
    }
  } unlock{fd, locked};
  if (locked && ::fstat(fd, &st) != 0) return last_error();
  const off_t before = st.st_size;
  bool fresh = true;
  if (before > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, before - 1);
    } while (n < 0 && errno == EINTR);
    fresh = n != 1 || last == '\n';
  }
  std::string line;
  line.reserve(record.size() + 2);
  if (!fresh) line.push_back('\n');
  line.append(record);
  line.push_back('\n');
  // A full disk then refuses the record before any of it is written.
  if (auto ec = reserve(fd, st, line.size())) return ec;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);  // interrupted before anything was written
  if (n >= 0 && static_cast<std::size_t>(n) == line.size()) return {};
  if (n <= 0) return n < 0 ? last_error() : make_error_code(errc::short_write);
  // Part of the record went in. A line cut short would make the whole log unreadable, so it
  // is taken back, but only when the file is exactly what this write made of it: under the
  // lock, and at the size it had plus what went in. Anything else means another writer (one
  // that takes no lock) may have written after it, and cutting would take its record too.
  struct stat now{};
  if (locked && ::fstat(fd, &now) == 0 && now.st_size == before + n && ::ftruncate(fd, before) == 0)
    return make_error_code(errc::short_write);
  return make_error_code(errc::short_write_kept);
}

std::error_code sync_dir(const fs::path& dir) noexcept {
  auto fd = open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) {
    // Some file systems cannot flush a folder; there is nothing more to be done on them.
    if (errno == EINVAL || errno == ENOTSUP) return {};
    return last_error();
  }
  return {};
}

std::optional<fs::perms> permissions_of(const fs::path& path) noexcept {
  if (has_nul(path)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<fs::perms>(st.st_mode & 07777);
}

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

std::string temp_name() { return std::string(kTempPrefix) + uuid::new_v4(); }

// Whether `name` has the form temp_name() gives: ".tmp-" and a UUID's 36 characters.
bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 36 || name.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  name.remove_prefix(kTempPrefix.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : std::isxdigit(c) == 0) return false;
  }
  return true;
}

// A writer that names its temporary file at creation cannot lock it in the same step: it
// holds the folder's advisory lock shared from before the file is made until the file is
// locked, so while the folder's lock can be had exclusively no writer is in between, and an
// empty temporary file with a free lock is a crashed writer's. Where folders cannot be
// locked, an empty one is taken for stale only when this old.
constexpr std::time_t kEmptyTempGraceSeconds = 600;

// Removes the temporary files in an open folder whose writers are gone. A writer holds the
// advisory lock of its temporary file from before it has any content until it is in place
// or removed, and the lock goes with the writer's process: a temporary file with content and
// a free lock is what a crash left behind (an empty one see above). Only regular files of
// the temporary-name form are looked at, never through a link, and a name is removed only
// while it still names the file whose lock was taken.
void remove_stale_temps(int dir_fd) {
  const int listing = ::dup(dir_fd);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(d);  // the duplicate shares the folder's read position
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && is_temp_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (names.empty()) return;
  const bool quiet = ::flock(dir_fd, LOCK_EX | LOCK_NB) == 0;
  const std::time_t now = ::time(nullptr);
  auto may_be_starting = [&](const struct stat& st) {
    return st.st_size == 0 && !quiet && now - st.st_ctime < kEmptyTempGraceSeconds;
  };
  for (const std::string& name : names) {
    struct stat named{};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    if (may_be_starting(named)) continue;
    auto fd = open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd && fd.error() == std::errc::permission_denied)
      fd = open_at(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino) continue;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's, or no telling
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != named.st_dev ||
        st.st_ino != named.st_ino)
      continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
  if (quiet) ::flock(dir_fd, LOCK_UN);
}

// The name under which the unnamed file open as `fd` can be linked into a folder.
std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool is_unsupported(const std::error_code& ec) {
  return ec == std::errc::operation_not_supported || ec == std::errc::is_a_directory ||
         ec == std::errc::invalid_argument;
}

}  // namespace

TempFile::~TempFile() {
  // The name goes before the lock does (when fd_ closes after this body): a named temporary
  // file is never unlocked while its writer lives.
  if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

std::error_code TempFile::open_file() {
  // An unnamed file: a crash before it is linked into place leaves nothing behind. It can be
  // linked only through /proc; without that, or on a file system without unnamed files, the
  // file gets a name at once.
  auto unnamed = open_at(dir_.get(), ".", O_TMPFILE | O_WRONLY, 0666);
  if (unnamed) {
    struct stat st{};
    if (::lstat(proc_link(unnamed->get()).c_str(), &st) == 0) {
      ::flock(unnamed->get(), LOCK_EX | LOCK_NB);  // nobody else can reach it yet
      fd_ = std::move(*unnamed);
      return {};
    }
  } else if (!is_unsupported(unnamed.error())) {
    return unnamed.error();
  }
  remove_stale_temps(dir_.get());
  // The folder's lock, shared, covers the moment between making the file and locking it
  // (see remove_stale_temps).
  const bool starting = lock_briefly(dir_.get(), LOCK_SH);
  std::string name = temp_name();
  auto fd = open_at(dir_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd) {
    name_ = std::move(name);
    fd_ = std::move(*fd);
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);  // a cleaner locks a file only while no writer starts
  }
  if (starting) ::flock(dir_.get(), LOCK_UN);
  return fd ? std::error_code() : fd.error();
}

std::error_code TempFile::create(const fs::path& dir, std::string_view content, std::optional<fs::perms> mode) {
  if (has_nul(dir)) return make_error_code(errc::nul_in_path);
  auto d = open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!d) return d.error();
  dir_ = std::move(*d);
  if (auto ec = open_file()) return ec;
  if (auto ec = write_all(fd_.get(), content)) return ec;
  if (mode && ::fchmod(fd_.get(), static_cast<mode_t>(*mode) & 07777) != 0) return last_error();
  if (::fsync(fd_.get()) != 0) return last_error();
  return {};
}

std::error_code TempFile::rename_to(const fs::path& target) {
  if (has_nul(target)) return make_error_code(errc::nul_in_path);
  if (name_.empty()) {
    // A rename needs a name to move: the unnamed file gets one only now, its content
    // complete, and a crash between here and the rename leaves it for the next write.
    remove_stale_temps(dir_.get());
    std::string name = temp_name();
    if (::linkat(AT_FDCWD, proc_link(fd_.get()).c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return last_error();
    name_ = std::move(name);
  }
  if (::renameat(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str()) != 0) return last_error();
  name_.clear();
  (void)fd_.close();  // flushed already; the lock may go now that no temporary name is left
  return sync_dir(folder_of(target));
}

Result<bool> TempFile::link_to(const fs::path& target) {
  if (has_nul(target)) return failed(make_error_code(errc::nul_in_path));
  const int r = name_.empty()
                    ? ::linkat(AT_FDCWD, proc_link(fd_.get()).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW)
                    : ::linkat(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str(), 0);
  if (r != 0) {
    if (errno == EEXIST) return false;
    return failed(last_error());
  }
  if (!name_.empty()) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
    name_.clear();
  }
  (void)fd_.close();
  if (auto ec = sync_dir(folder_of(target))) return failed(ec);
  return true;
}

std::error_code write_atomic(const fs::path& file, std::string_view content, std::optional<fs::perms> mode) {
  if (has_nul(file)) return make_error_code(errc::nul_in_path);
  if (!mode) mode = permissions_of(file);
  TempFile temp;
  if (auto ec = temp.create(folder_of(file), content, mode)) return ec;
  return temp.rename_to(file);
}

Result<bool> place_new(const fs::path& target, std::string_view content, std::optional<fs::perms> mode) {
  if (has_nul(target)) return failed(make_error_code(errc::nul_in_path));
  TempFile temp;
  if (auto ec = temp.create(folder_of(target), content, mode)) return failed(ec);
  return temp.link_to(target);
}

namespace {

// The names of a relative path, "." and empty ones left out; nothing for one that is
// absolute or climbs with "..".
std::optional<std::vector<std::string>> names_below(const fs::path& below) {
  if (below.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.push_back(part.string());
  }
  return names;
}

// Whether the name in the folder is a symbolic link: what a failed O_NOFOLLOW open of it
// means (ELOOP for a file, ENOTDIR with O_DIRECTORY).
bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The open folder `below` inside `root`, made as needed; failures other than a link name
// `report`.
boost::system::result<Fd, BelowError> open_below(const fs::path& root, const fs::path& below, const fs::path& report) {
  using Out = boost::system::result<Fd, BelowError>;
  auto fail = [](fs::path path, std::error_code code) {
    return Out(boost::system::in_place_error, BelowError{std::move(path), code});
  };
  if (has_nul(root) || has_nul(below)) return fail(report, make_error_code(errc::nul_in_path));
  auto names = names_below(below);
  if (!names) return fail(report, std::make_error_code(std::errc::invalid_argument));
  const fs::path top = root.empty() ? fs::path(".") : root;
  std::error_code ec;
  fs::create_directories(top, ec);  // the folder given is followed wherever it leads
  if (ec) return fail(report, ec);
  auto dir = open(top, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(report, dir.error());
  fs::path at = root;
  for (const std::string& name : *names) {
    at /= name;
    // Opened first: the folder is there in the common case, and a link gives ELOOP or
    // ENOTDIR, never ENOENT.
    auto next = open_at(dir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      if (::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(report, last_error());
      next = open_at(dir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    }
    if (!next) {
      if (is_link_at(dir->get(), name)) return fail(at, make_error_code(errc::symlink_refused));
      return fail(report, next.error());
    }
    *dir = std::move(*next);
  }
  return Out(boost::system::in_place_value, std::move(*dir));
}

}  // namespace

std::optional<BelowError> make_folders_below(const fs::path& root, const fs::path& below) {
  auto dir = open_below(root, below, root / below);
  if (!dir) return dir.error();
  return std::nullopt;
}

std::optional<BelowError> write_below(const fs::path& root, const fs::path& file, std::string_view content,
                                      Access access) {
  const fs::path target = root / file;
  if (has_nul(root) || has_nul(file)) return BelowError{target, make_error_code(errc::nul_in_path)};
  const fs::path folder = file.parent_path();
  const std::string name = file.filename().string();
  if (!names_below(file) || name.empty() || name == ".")
    return BelowError{target, std::make_error_code(std::errc::invalid_argument)};
  auto dir = open_below(root, folder, folder.empty() ? root : root / folder);
  if (!dir) return dir.error();
  const bool owner_only = access == Access::OwnerOnly;
  // Not truncated by the open: only a regular file is, once fstat has said it is one.
  auto fd = open_at(dir->get(), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, owner_only ? 0600 : 0666);
  if (!fd) {
    if (is_link_at(dir->get(), name)) return BelowError{target, make_error_code(errc::symlink_refused)};
    return BelowError{target, fd.error()};
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return BelowError{target, last_error()};
  if (!S_ISREG(st.st_mode)) return BelowError{target, make_error_code(errc::not_regular)};
  if (::ftruncate(fd->get(), 0) != 0) return BelowError{target, last_error()};
  // The open applies the mode only to a file it creates; one that was there before keeps
  // its own, which may let others read what is about to be written.
  if (owner_only && ::fchmod(fd->get(), 0600) != 0) return BelowError{target, last_error()};
  if (auto ec = write_all(fd->get(), content)) return BelowError{target, ec};
  if (auto ec = fd->close()) return BelowError{target, ec};
  return std::nullopt;
}

}  // namespace kelvo::file
