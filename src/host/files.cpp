#include "host/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace kelvo::host {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return HostError::io(path, last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::file_type from_mode(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  return fs::file_type::unknown;
}

}  // namespace

Result<std::string> read_text(const fs::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return HostError::io(file, last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HostError::io(file, last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(out)) return HostError::io(file, std::string("stream did not contain valid UTF-8"));
  return out;
}

Result<std::optional<std::string>> read_text_if_file(const fs::path& file) {
  if (!path_is_file(file)) return std::optional<std::string>();
  auto text = read_text(file);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Result<void> write_atomic(const fs::path& file, std::string_view content) {
  fs::path tmp = file;
  tmp.replace_filename(fmt::format(".{}.tmp-{}", file.filename().native(), uuid::new_v4().substr(0, 8)));
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (f.fd < 0) return HostError::io(file, last_error());
  auto fail = [&](HostError e) -> Result<void> {
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto w = write_all(f.fd, content, file); !w) return fail(w.error());
  if (::fsync(f.fd) != 0) return fail(HostError::io(file, last_error()));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(HostError::io(file, last_error()));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(HostError::io(file, last_error()));
  return {};
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return HostError::io(dir, ec);
  return {};
}

Result<void> append_line(const fs::path& file, std::string_view line) {
  Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
  if (f.fd < 0) return HostError::io(file, last_error());
  // One write() keeps concurrent appenders from interleaving inside a line.
  ssize_t n;
  do {
    n = ::write(f.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return HostError::io(file, last_error());
  if (static_cast<std::size_t>(n) != line.size()) return write_all(f.fd, line.substr(static_cast<std::size_t>(n)), file);
  return {};
}

bool path_is_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool path_is_dir(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool path_exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool DirEntry::is_dir_following() const { return path_is_dir(path); }
bool DirEntry::is_file_following() const { return path_is_file(path); }

std::string_view DirEntry::extension() const {
  auto dot_at = name.rfind('.');
  if (dot_at == std::string::npos || dot_at == 0) return {};
  return std::string_view(name).substr(dot_at + 1);
}
std::string_view DirEntry::stem() const {
  auto dot_at = name.rfind('.');
  if (dot_at == std::string::npos || dot_at == 0) return name;
  return std::string_view(name).substr(0, dot_at);
}

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<DirEntry>();
    return HostError::io(dir, last_error());
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) break;  // end, or an unreadable rest: what was read stands
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    entry.path = dir / entry.name;
    entry.utf8 = text::is_valid_utf8(name);
    entry.dot = name.front() == '.';
    switch (e->d_type) {
      case DT_REG: entry.type = fs::file_type::regular; break;
      case DT_DIR: entry.type = fs::file_type::directory; break;
      case DT_LNK: entry.type = fs::file_type::symlink; break;
      case DT_UNKNOWN: {
        struct stat st{};
        if (::lstat(entry.path.c_str(), &st) != 0) continue;  // unreadable entry: skipped
        entry.type = from_mode(st.st_mode);
        break;
      }
      default: entry.type = fs::file_type::unknown; break;
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace kelvo::host
