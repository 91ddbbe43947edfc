#pragma once
// The host's file operations. Every failure is HostError::Io naming the path involved.
//
// - Files are read whole as UTF-8 (other text is an Io error) and replaced atomically: the
//   new content goes to a temporary file beside the target, is flushed to disk and renamed
//   over it, so a crash leaves the old file or the new one, never a torn one.
// - Folders are created with every missing parent, mode 0777 before the umask; new files get
//   0666 before the umask.
// - Appends hand each record, line feed included, to one write() on an O_APPEND descriptor.
// - Listings skip entries that cannot be read and return names in ascending byte order; only
//   a folder that exists but cannot be listed is an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

// Whole file as UTF-8 text.
Result<std::string> read_text(const fs::path& file);
// As read_text, but a path that is not a regular file (absent, a folder; links followed)
// reads as nothing.
Result<std::optional<std::string>> read_text_if_file(const fs::path& file);
// Replaces `file` with `content` atomically (temporary file + rename). The parent folder must
// exist.
Result<void> write_atomic(const fs::path& file, std::string_view content);
// Creates `dir` and its missing parents; an existing folder is fine.
Result<void> create_dirs(const fs::path& dir);
// Appends `line` (which should end in '\n') to `file`, creating the file if needed.
Result<void> append_line(const fs::path& file, std::string_view line);

// Status queries that never fail (a failed query answers false).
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

}  // namespace kelvo::host
