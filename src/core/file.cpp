#include "core/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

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
      case errc::too_large: return "file too large to read";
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

Result<Fd> open_append(const fs::path& path, int extra_flags, int dir_fd) {
  if (has_nul(path)) return make_error_code(errc::nul_in_path);
  const int flags = O_APPEND | O_CREAT | O_CLOEXEC | extra_flags;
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
  if (fd < 0) return last_error();
  return Fd(fd);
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
  auto fd = open(path, O_RDONLY);
  if (!fd) return fd.error();
  return read_all(fd->get());
}

Result<Fd> open_regular(const fs::path& path, std::uint64_t* size) {
  auto fd = open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::error_code(EISDIR, std::generic_category());
  if (!S_ISREG(st.st_mode)) return make_error_code(errc::not_regular);
  // Only the open needed it; reads of a regular file should wait for the disk as usual.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

Result<std::string> read_regular(const fs::path& path, std::uint64_t limit) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, &size);
  if (!fd) return fd.error();
  if (size > limit || size > std::string().max_size()) return make_error_code(errc::too_large);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      ::explicit_bzero(out.data(), out.size());  // what was read may be a secret
      return ec;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);  // never grows: the buffer stays where it is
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

// Takes the file's advisory lock, waiting a little at most: an appender that holds it that
// long (or a process that never lets go) is not worth hanging for, and the append then goes
// ahead unlocked. Answers whether the lock was taken.
bool lock_briefly(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

}  // namespace

std::error_code append_record(int fd, std::string_view record) {
  // Only a regular file has a last byte to look at; a pipe or a terminal takes the line as is.
  // Appenders through this kit look and write under the file's advisory lock: the size of a
  // file another write is still filling can end inside that record, which would look like a
  // torn line.
  bool fresh = true;
  bool locked = false;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    locked = lock_briefly(fd);
    if (locked && ::fstat(fd, &st) != 0) st.st_size = 0;
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    fresh = n != 1 || last == '\n';
  }
  std::string line;
  line.reserve(record.size() + 2);
  if (!fresh) line.push_back('\n');
  line.append(record);
  line.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);  // interrupted before anything was written
  const std::error_code written = n < 0 ? last_error() : std::error_code();
  if (locked) ::flock(fd, LOCK_UN);
  if (written) return written;
  if (static_cast<std::size_t>(n) != line.size()) return make_error_code(errc::short_write);
  return {};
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

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::error_code TempFile::create(const fs::path& dir, std::string_view content, std::optional<fs::perms> mode) {
  if (has_nul(dir)) return make_error_code(errc::nul_in_path);
  const fs::path path = dir / (".tmp-" + uuid::new_v4());
  auto fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return fd.error();
  path_ = path;
  if (auto ec = write_all(fd->get(), content)) return ec;
  if (mode && ::fchmod(fd->get(), static_cast<mode_t>(*mode) & 07777) != 0) return last_error();
  if (::fsync(fd->get()) != 0) return last_error();
  return fd->close();
}

std::error_code TempFile::rename_to(const fs::path& target) {
  if (has_nul(target)) return make_error_code(errc::nul_in_path);
  if (::rename(path_.c_str(), target.c_str()) != 0) return last_error();
  path_.clear();
  return sync_dir(folder_of(target));
}

Result<bool> TempFile::link_to(const fs::path& target) {
  if (has_nul(target)) return failed(make_error_code(errc::nul_in_path));
  if (::link(path_.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return failed(last_error());
  }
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

}  // namespace kelvo::file
