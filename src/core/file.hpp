#pragma once
// The file operations behind every file this system writes for its users (host records and
// logs, the tracer's JSON-lines sink) and reads from them (loaders, host files). Failures
// are std::error_code values: errno in the generic category, or one of the conditions below
// in this file's own category; each component words them into its own error.
//
//   auto fd = file::open_append(path);
//   if (!fd) return my_error("open", fd.error());
//   if (auto ec = file::append_record(fd->get(), line)) return my_error("write", ec);
//
// - A path holding a NUL byte names no file: the C interfaces would read it only up to the
//   NUL and reach another file, so every operation here refuses it (errc::nul_in_path)
//   before anything is touched.
// - A record (one line of a JSON-lines file) goes to the file in one write() together with
//   its line feed, on an O_APPEND descriptor, so appenders that share no lock (two processes)
//   never interleave inside a line. When the file does not end in a line feed (a writer died
//   mid-line), the record starts with one: the torn fragment stays a line of its own and the
//   new record is kept whole. The look at the last byte and the write happen under the file's
//   advisory lock (flock), so that one appender never takes another's record, still being
//   written, for a torn line. Room for the record is set aside first where the blocks the
//   file holds lack it (fallocate, the size kept), so a full disk refuses it before anything
//   is written. A write that is cut short anyway is an error, never completed by a second
//   write that another appender could land in front of; the part written is cut off again,
//   under the lock and only while the file is exactly the size it had plus that part, so
//   that a log a full disk (or a size limit) met stays readable and another appender's
//   record is never cut. Otherwise the part stays and the error says so
//   (errc::short_write_kept).
// - Records go to regular files only. An append opens without blocking and refuses a FIFO
//   (which would hold a large record until someone reads it, and swallow a small one), a
//   device or a socket (errc::not_regular) and a folder (EISDIR) at once.
// - A file is replaced atomically: the new content goes to a temporary file beside the
//   target (see TempFile), is flushed, gets the permission bits the target had (or the ones
//   given), and is renamed over the target; then the folder is flushed, so the rename itself
//   survives a crash. A reader sees the old file or the new one, never a torn one.
// - A new file is placed exclusively: the flushed temporary file is linked to the target
//   name, which fails when the name is taken, so the claim and the complete content arrive in
//   one step and nothing in place is ever replaced.
// - Below a folder a user gave (a working directory that projected files go into), the folder
//   itself and its ancestors are taken as they are (links followed, missing ones made), but
//   nothing below it is reached through a symbolic link: every name is opened from the
//   descriptor of the folder above it with O_NOFOLLOW (folders made with mkdirat), so a link
//   anywhere below is refused (errc::symlink_refused) before anything is made or written
//   through it, and no link swapped in meanwhile can redirect a later step.
//
//     if (auto failed = file::write_below(workdir, ".claude/skills/x/SKILL.md", text))
//       return my_error(failed->path, failed->code);  // the link, else the folder or file
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>

namespace kelvo::file {

namespace fs = std::filesystem;

// Conditions of this file's own category (errno values use the generic category).
enum class errc {
  nul_in_path = 1,  // "file name contained an unexpected NUL byte"
  short_write,      // "write was cut short"
  not_regular,      // "not a regular file"
  symlink_refused,  // "refusing to write through a symbolic link"
  too_large,        // "file too large to read"
  short_write_kept, // "write was cut short; the part written stays in the file"
};
const std::error_category& category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// errno as an error code.
std::error_code last_error() noexcept;

bool has_nul(const fs::path& path) noexcept;

// Whether `path` names an existing folder (links followed). A path holding a NUL names none,
// although the C interfaces, reading it up to the NUL, may find one there.
bool is_directory(const fs::path& path) noexcept;

template <class T>
using Result = boost::system::result<T, std::error_code>;

// An owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports what close() said.
  std::error_code close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added and EINTR retried; `mode` applies when a file is created.
Result<Fd> open(const fs::path& path, int flags, mode_t mode = 0666);
// openat(2) of one name inside an open folder, likewise.
Result<Fd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0666);

// Opens `path` (inside `dir_fd` when given, as openat does) for appending records: O_APPEND
// and O_CREAT (mode 0666 before the umask) with `extra_flags`, readable too where the file's
// permissions allow, so that append_record can look at its last byte. Only a regular file is
// opened: the open does not block, and anything else is refused at once (EISDIR for a
// folder, errc::not_regular for the rest).
Result<Fd> open_append(const fs::path& path, int extra_flags = 0, int dir_fd = AT_FDCWD);

// The whole content of an open file.
Result<std::string> read_all(int fd);
// The whole content of the regular file at `path`, opened as open_regular opens it: a FIFO or
// a device named by an outside path is refused at once instead of waiting for a writer or
// reading without end.
Result<std::string> read_file(const fs::path& path);

// Opens what `path` names (links followed) for reading, only when it is a regular file. The
// open does not block, so a FIFO without a writer or a device answers at once; then fstat
// decides: a folder is EISDIR (what reading one would say), anything else but a regular file
// errc::not_regular. The descriptor comes back in blocking mode, and `size`, when given, gets
// the file's size as it was opened.
Result<Fd> open_regular(const fs::path& path, std::uint64_t* size = nullptr);
// The content of the regular file at `path` (see open_regular), read by the size it had when
// opened: a file that grows meanwhile is read to that size, one that shrinks to its end. A
// size past `limit` is errc::too_large, before anything is read. The content goes into one
// buffer allocated once, so that no copy of it is left behind in freed memory (a key file).
Result<std::string> read_regular(const fs::path& path, std::uint64_t limit = UINT64_MAX);

// The content as read_regular reads it, in a buffer that is not zero-filled before the read
// and is mapped in a step at a time just before the read fills it: for large inputs read whole
// (audio to decode), where filling the buffer twice costs as much as reading it.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};
Result<Buffer> read_regular_buffer(const fs::path& path, std::uint64_t limit = UINT64_MAX);
// The same read of a file open_regular opened, whose size it gave.
Result<Buffer> read_buffer(const Fd& fd, std::uint64_t size);

// Writes all of `data`, in as many writes as it takes (for a file nobody else writes).
std::error_code write_all(int fd, std::string_view data) noexcept;

// Appends `record` (one line, without its line feed) and a line feed to a regular file opened
// with O_APPEND, in one write, on a fresh line; a failed append leaves the file as it was
// where it can (see the top of this file). The last byte can be looked at only through a
// readable descriptor (open_append); through a write-only one the record is appended as it
// is. A descriptor of anything but a regular file is refused as open_append refuses it.
std::error_code append_record(int fd, std::string_view record);

// Flushes a folder's entries (after a rename or a link in it).
std::error_code sync_dir(const fs::path& dir) noexcept;

// The permission bits of what `path` names (links followed), or nothing when it names
// nothing that can be queried.
std::optional<fs::perms> permissions_of(const fs::path& path) noexcept;

// A flushed temporary file in a folder, holding given content, that is placed under a name
// of the folder (renamed over one, or linked to a free one); removed when dropped unplaced.
//
// It is an unnamed file (O_TMPFILE) where the file system has them, so that a writer killed
// before the file is in place leaves nothing behind; a rename needs a name, which it gets
// only once its content is complete. Where it is named (there, or from the start where the
// folder cannot hold unnamed files) the name is hidden: ".tmp-" and a UUID, no extension,
// so that folder scans for records never take a leftover of a crash for one. Its writer
// holds its advisory lock (flock) from before it has any content until it is placed, and the
// lock dies with the writer's process; a write that names a temporary file first removes
// every temporary file of the folder whose lock is free. (A writer making a named file holds
// the folder's lock shared until it has locked the file, and an empty temporary file is
// removed only while the folder's lock can be had exclusively, or once it is ten minutes
// old.) So crashes leave at most one temporary file in a folder, and a live writer's is
// never removed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Writes `content` to a new file in `dir` with `mode` (else 0666 before the umask) and
  // flushes it.
  std::error_code create(const fs::path& dir, std::string_view content, std::optional<fs::perms> mode);
  // Renames it over `target` (same folder) and flushes the folder.
  std::error_code rename_to(const fs::path& target);
  // Links it to `target` (same folder) unless the name is taken, and flushes the folder:
  // true when placed, false when something was there (and it may be linked elsewhere).
  Result<bool> link_to(const fs::path& target);

 private:
  std::error_code open_file();

  Fd dir_;
  Fd fd_;             // open and locked until the file is in place
  std::string name_;  // its name in dir_; empty while unnamed or once placed
};

// Replaces `file` with `content` atomically. The new file gets `mode` when given, else the
// permission bits of the file it replaces, else 0666 before the umask. The folder must exist.
std::error_code write_atomic(const fs::path& file, std::string_view content,
                             std::optional<fs::perms> mode = std::nullopt);

// Places `content` at `target` unless something is there already (false, nothing written).
// `mode` as for write_atomic, without a file to take it from.
Result<bool> place_new(const fs::path& target, std::string_view content,
                       std::optional<fs::perms> mode = std::nullopt);

// Who may read a file written below a folder: OwnerOnly files (secrets such as the
// environment of a program) are created 0600 and narrowed to 0600 when they existed before.
enum class Access { Shared, OwnerOnly };

// Why a step below a folder failed: `path` is the link in the way for errc::symlink_refused,
// else the folder or the file the step was making.
struct BelowError {
  fs::path path;
  std::error_code code;
};

// Makes `root` (with its missing ancestors) and the folders of the relative path `below`
// inside it (0777 before the umask; existing ones are fine). `below` may not be absolute nor
// hold "..".
std::optional<BelowError> make_folders_below(const fs::path& root, const fs::path& below);

// Makes the folders of the relative path `file` below `root` as make_folders_below does
// (failing with the folder's path), then creates the file (0666 before the umask, 0600 for
// OwnerOnly) or truncates it and writes `content` whole (failing with the file's path). Only a
// regular file is written; a FIFO in its place does not hold the open up.
std::optional<BelowError> write_below(const fs::path& root, const fs::path& file, std::string_view content,
                                      Access access = Access::Shared);

}  // namespace kelvo::file

namespace std {
template <>
struct is_error_code_enum<kelvo::file::errc> : true_type {};
}  // namespace std
