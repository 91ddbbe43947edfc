#pragma once
// The host's file operations, over the shared file kit (core/file.hpp). Every failure is
// HostError::Io naming the path involved.
//
// - A path holding a NUL byte names no file: every operation refuses it with the Io error
//   "file name contained an unexpected NUL byte" before touching anything, and the status
//   queries answer false for it.
// - Files are read whole as UTF-8 (other text is an Io error) and replaced atomically with
//   their permission bits kept and the folder flushed; new files that must not replace
//   anything are placed exclusively (host/unique_file.hpp).
// - Folders are created with every missing parent, mode 0777 before the umask; new files get
//   0666 before the umask.
// - Appends hand each record, line feed included, to one write() on an O_APPEND descriptor,
//   starting on a fresh line when the file does not end in one, to regular files only (a
//   FIFO or a device is refused at once); a record a full disk cuts short is taken back
//   (core/file.hpp).
// - Listings skip entries that cannot be read and return names in ascending byte order; only
//   a folder that exists but cannot be listed is an error.
// - A folder of records (checkpoints of a branch, backups of a skill) lists only the names of
//   the record form its caller gives, oldest first and newest last, and is trimmed from the
//   oldest end without following a symbolic link, so nothing outside the folder is removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

// Whole file as UTF-8 text.
Result<std::string> read_text(const fs::path& file);
// As read_text, but a path that is not a regular file (absent, a folder; links followed)
// reads as nothing.
Result<std::optional<std::string>> read_text_if_file(const fs::path& file);
// Replaces `file` with `content` atomically (temporary file + rename, folder flushed). The new
// file gets `mode` when given, else the permission bits of the file it replaces. The parent
// folder must exist.
Result<void> write_atomic(const fs::path& file, std::string_view content,
                          std::optional<fs::perms> mode = std::nullopt);
// Copies the content and permission bits of `from` over `to`, atomically. Errors name `to`.
Result<void> copy_over(const fs::path& from, const fs::path& to);
// Creates `dir` and its missing parents; an existing folder is fine.
Result<void> create_dirs(const fs::path& dir);
// Appends `record` (one line without its line feed) and a line feed to `file`, creating the
// file if needed.
Result<void> append_record(const fs::path& file, std::string_view record);
// Refuses a value that, stored one level down inside the record written to `file`, the JSON
// reader could not read back: the reader's own HostError::Json "recursion limit exceeded",
// naming the file, before anything is written. The values the JSON bridge lets pass may
// reach the reader's limit themselves.
Result<void> check_nesting(const fs::path& file, const json::Value& value);
// Removes `dir` with everything in it; a symbolic link in its place is removed, not followed.
Result<void> remove_tree(const fs::path& dir);
// The error every operation gives for a path holding a NUL byte.
HostError nul_in_path(const fs::path& path);

// Status queries that never fail (a failed query, or a path holding a NUL, answers false).
bool path_is_file(const fs::path& path);  // links followed
bool path_is_dir(const fs::path& path);     // links followed
bool path_exists_no_follow(const fs::path& path);  // anything at the path, even a dangling link

// One folder entry as the listing saw it.
struct DirEntry {
  std::string name;  // raw bytes
  fs::path path;
  bool utf8 = true;
  bool dot = false;  // name begins with '.'
  fs::file_type type = fs::file_type::unknown;  // the entry itself, links not followed

  bool is_dir() const noexcept { return type == fs::file_type::directory; }
  bool is_file() const noexcept { return type == fs::file_type::regular; }
  // The type of what the entry points to (links followed); false when that query fails.
  bool is_dir_following() const;
  bool is_file_following() const;
  // The part of the name after its last '.', or empty when there is none (".x" has none).
  std::string_view extension() const;
  // The name without its extension.
  std::string_view stem() const;
};

// The entries of `dir` sorted by name bytes. An absent path lists as empty; anything else
// that cannot be opened as a folder (a file, no permission) is an Io error naming it.
Result<std::vector<DirEntry>> list_dir(const fs::path& dir);
// As list_dir, but a path that is not a folder (links followed) lists as empty.
Result<std::vector<DirEntry>> list_dir_if_dir(const fs::path& dir);

// Which names of a record folder are records.
using IsRecord = bool (*)(const DirEntry&);
// The records of `dir` (links followed, as every reader of the folder does), oldest first:
// sorted by name bytes, so the greatest name is the newest. A path that is not a folder has
// none.
Result<std::vector<DirEntry>> list_records(const fs::path& dir, IsRecord is_record);
// Removes the oldest records of `dir` while more than `keep` remain, each as a file; a
// removal that fails (a sub-folder, a permission problem) is skipped and still takes the
// record off the count. The folder is opened without following a symbolic link: a link in
// its place, or a path that is no folder, removes nothing. Answers how many were removed;
// only a folder that cannot be listed is an error.
Result<std::uint64_t> trim_records(const fs::path& dir, IsRecord is_record, std::uint64_t keep);

}  // namespace kelvo::host
