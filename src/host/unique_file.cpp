/*
 * Claims file names exclusively through core/file.hpp and turns its error codes into Io errors
 * that name a path.
 */
#include "host/unique_file.hpp"

#include <fmt/format.h>

#include "core/file.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

Result<bool> place_new_file(const fs::path& target, std::string_view content, std::optional<fs::perms> mode) {
  auto placed = file::place_new(target, content, mode);
  if (!placed) return HostError::io(target, placed.error());
  return *placed;
}

Result<fs::path> place_unique_file(const fs::path& dir, std::string_view stem, std::string_view ext,
                                   std::string_view content, std::optional<fs::perms> mode) {
  const fs::path first = dir / fmt::format("{}{}", stem, ext);
  file::TempFile temp;
  // The content is written once, before any name is tried; each taken name then costs only another
  // link attempt.
  if (auto ec = temp.create(dir, content, mode)) return HostError::io(first, ec);
  // Four digits keep the byte order of the names equal to their claim order.
  for (unsigned n = 0; n <= 9999; ++n) {
    // Stem "a" with ".md" tries a.md, a_0001.md and so on up to a_9999.md, after which the call
    // fails with file_exists.
    fs::path target = n == 0 ? first : dir / fmt::format("{}_{:04}{}", stem, n, ext);
    auto placed = temp.link_to(target);
    if (!placed) return HostError::io(target, placed.error());
    if (*placed) return target;
  }
  return HostError::io(first, std::make_error_code(std::errc::file_exists));
}

}  // namespace kelvo::host
