/*
 * Wraps the core file kit and direct POSIX calls so that failures come back as a HostError
 * carrying a path. Listings share one routine, read_entries, which turns an open folder stream
 * into sorted DirEntry values; the record functions then filter that result through the caller's
 * predicate, and trimming relies on its order to find the oldest. Operations that hand a path
 * straight to the system check it for a NUL first, because a C string would end there and name
 * something else. Nothing here keeps state between calls or takes a lock, so callers that need
 * ordering supply it, as EventLog::emit does with its mutex.
 */
#include "host/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/file.hpp"
#include "core/text.hpp"

namespace kelvo::host {

namespace {

// Sockets, FIFOs and devices become unknown, matching the default case of the d_type switch in
// read_entries, so an entry gets the same type whichever way it was found.
fs::file_type from_mode(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  return fs::file_type::unknown;
}

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Every entry of an open folder whose path is `dir`, sorted by name bytes. An entry whose
// type cannot be read is skipped; so is the rest of a folder that stops reading midway.
std::vector<DirEntry> read_entries(DIR* d, const fs::path& dir) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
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
      // Some file systems do not fill in d_type. The entry is then queried relative to the open
      // folder, not by path, and without following links, so a link is reported as a link just as
      // DT_LNK would be.
      case DT_UNKNOWN: {
        struct stat st{};
        // This continue belongs to the for loop, not the switch: the entry is dropped before it
        // reaches push_back.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entry.type = from_mode(st.st_mode);
        break;
      }
      default: entry.type = fs::file_type::unknown; break;
    }
    out.push_back(std::move(entry));
  }
  // Names compare as bytes, not as numbers: "10" sorts before "9". Record names must therefore be
  // of a form whose byte order is their age order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

HostError nul_in_path(const fs::path& path) {
  return HostError::io(path, file::make_error_code(file::errc::nul_in_path));
}

Result<std::string> read_text(const fs::path& file) {
  auto bytes = file::read_file(file);
  if (!bytes) return HostError::io(file, bytes.error());
  if (!text::is_valid_utf8(*bytes)) return HostError::io(file, std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_text_if_file(const fs::path& file) {
  // path_is_file answers false for a NUL, so without this check a malformed path would pass for an
  // absent file.
  if (file::has_nul(file)) return nul_in_path(file);
  if (!path_is_file(file)) return std::optional<std::string>();
  auto text = read_text(file);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Result<void> write_atomic(const fs::path& file, std::string_view content, std::optional<fs::perms> mode) {
  if (auto ec = file::write_atomic(file, content, mode)) return HostError::io(file, ec);
  return {};
}

Result<void> copy_over(const fs::path& from, const fs::path& to) {
  auto bytes = file::read_file(from);
  if (!bytes) return HostError::io(to, bytes.error());
  // The source's bits are passed on explicitly; without a mode, write_atomic would keep those of
  // the file being replaced.
  const auto mode = file::permissions_of(from);
  if (!mode) return HostError::io(to, file::last_error());
  return write_atomic(to, *bytes, mode);
}

Result<void> create_dirs(const fs::path& dir) {
  if (file::has_nul(dir)) return nul_in_path(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return HostError::io(dir, ec);
  return {};
}

Result<void> append_record(const fs::path& file, std::string_view record) {
  auto fd = file::open_append(file);
  if (!fd) return HostError::io(file, fd.error());
  if (auto ec = file::append_record(fd->get(), record)) return HostError::io(file, ec);
  // Closed by hand because an error reported at close would be lost in a destructor.
  if (auto ec = fd->close()) return HostError::io(file, ec);
  return {};
}

Result<void> check_nesting(const fs::path& file, const json::Value& value) {
  // One level is held back for the object that encloses the value: if the limit were 10, a payload
  // could use 9.
  if (!json::nests_within(value, json::kMaxNesting - 1)) return HostError::json(file, "recursion limit exceeded");
  return {};
}

Result<void> remove_tree(const fs::path& dir) {
  if (file::has_nul(dir)) return nul_in_path(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);  // a symbolic link is removed, not followed
  if (ec) return HostError::io(dir, ec);
  return {};
}

bool path_is_file(const fs::path& path) {
  struct stat st{};
  return !file::has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool path_is_dir(const fs::path& path) { return file::is_directory(path); }
bool path_exists_no_follow(const fs::path& path) {
  struct stat st{};
  return !file::has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool DirEntry::is_dir_following() const { return path_is_dir(path); }
bool DirEntry::is_file_following() const { return path_is_file(path); }

// "a.tar.gz" gives "gz", while "a." and ".x" both give an empty view. The view points into name,
// so it must not outlive the entry.
std::string_view DirEntry::extension() const {
  auto dot_at = name.rfind('.');
  if (dot_at == std::string::npos || dot_at == 0) return {};
  return std::string_view(name).substr(dot_at + 1);
}
// "a.tar.gz" gives "a.tar"; ".x" is returned whole.
std::string_view DirEntry::stem() const {
  auto dot_at = name.rfind('.');
  if (dot_at == std::string::npos || dot_at == 0) return name;
  return std::string_view(name).substr(0, dot_at);
}

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  if (file::has_nul(dir)) return nul_in_path(dir);
  Dir d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    // Also covers a folder removed between the check in list_dir_if_dir and this open.
    if (errno == ENOENT) return std::vector<DirEntry>();
    return HostError::io(dir, file::last_error());
  }
  return read_entries(d.get(), dir);
}

Result<std::vector<DirEntry>> list_dir_if_dir(const fs::path& dir) {
  if (file::has_nul(dir)) return nul_in_path(dir);
  if (!path_is_dir(dir)) return std::vector<DirEntry>();
  return list_dir(dir);
}

Result<std::vector<DirEntry>> list_records(const fs::path& dir, IsRecord is_record) {
  auto entries = list_dir_if_dir(dir);
  if (!entries) return entries.error();
  std::erase_if(*entries, [&](const DirEntry& e) { return !is_record(e); });
  return entries;
}

Result<std::uint64_t> trim_records(const fs::path& dir, IsRecord is_record, std::uint64_t keep) {
  auto fd = file::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    const std::error_code ec = fd.error();
    // Nothing there, a file, or a symbolic link in the folder's place: no records to trim.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::too_many_symbolic_link_levels)
      return std::uint64_t{0};
    return HostError::io(dir, ec);
  }
  // The listing reads a descriptor of its own; removals go through `fd`, so both stay on the
  // folder that was opened even if its name is swapped for a link meanwhile.
  const int listing = ::dup(fd->get());
  if (listing < 0) return HostError::io(dir, file::last_error());
  // The stream takes ownership of the duplicate and closes it, leaving `fd` open for the removals
  // below.
  Dir d(::fdopendir(listing), &::closedir);
  if (!d) {
    // Saved before close, which may overwrite errno. A failed fdopendir leaves the descriptor with
    // the caller, hence the manual close.
    const std::error_code ec = file::last_error();
    ::close(listing);
    return HostError::io(dir, ec);
  }
  std::vector<DirEntry> records = read_entries(d.get(), dir);
  std::erase_if(records, [&](const DirEntry& e) { return !is_record(e); });
  std::uint64_t removed = 0;
  // The index advances even when a removal fails, so the loop ends. With 5 records and keep 3, it
  // tries indexes 0 and 1 and stops at 2, since 5 - 2 is not above 3; with keep at 5 or more it
  // never runs.
  for (std::size_t i = 0; records.size() - i > keep; ++i) {
    // Flag 0 removes files and links only: a sub-folder fails and is left as it is.
    if (::unlinkat(fd->get(), records[i].name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace kelvo::host
