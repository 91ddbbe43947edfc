#pragma once
// New files that never replace one another.
//
// Checkpoints, skill backups, skill scaffolds and suite starters are named by the caller (a
// millisecond stamp, an id); two writers in the same millisecond must not overwrite each
// other, and an existing file must not be clobbered between the check and the write. The
// content is written to a temporary file beside the target, flushed, then hard-linked to the
// target name and the folder flushed (core/file.hpp): link() fails when the name is taken,
// so the claim and the complete content arrive in one step, and a reader never sees a
// half-written file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/error.hpp"

namespace kelvo::host {

// Places `content` at `target` unless something is there already. Returns false (writing
// nothing) when the name is taken. `mode`, when given, sets the permission bits (else 0666
// before the umask). Errors are Io naming `target`.
Result<bool> place_new_file(const std::filesystem::path& target, std::string_view content,
                            std::optional<std::filesystem::perms> mode = std::nullopt);

// Places `content` at <dir>/<stem><ext>, or when that is taken at <dir>/<stem>_0001<ext>,
// _0002 and so on: the suffixed names sort after the plain one and in claim order, so the
// greatest name stays the newest. Returns the path used. Errors are Io naming the plain
// target.
Result<std::filesystem::path> place_unique_file(const std::filesystem::path& dir,
                                                std::string_view stem, std::string_view ext,
                                                std::string_view content,
                                                std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace kelvo::host
