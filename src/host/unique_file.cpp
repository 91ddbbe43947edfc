#include "host/unique_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/uuid.hpp"

namespace kelvo::host {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A flushed temporary file in `dir` holding `content`; removed by the destructor.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::error_code create(const fs::path& dir, std::string_view content,
                         std::optional<fs::perms> mode) {
    // No ".json"/".md" ending: folder scans never take a leftover for a record.
    fs::path path = dir / (".tmp-" + uuid::new_v4());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return last_error();
    path_ = path;
    std::error_code ec;
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!ec && mode && ::fchmod(fd, static_cast<mode_t>(*mode) & 07777) != 0) ec = last_error();
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Result<bool> place_new_file(const fs::path& target, std::string_view content,
                            std::optional<fs::perms> mode) {
  TempFile temp;
  if (auto ec = temp.create(target.parent_path(), content, mode)) return HostError::io(target, ec);
  if (::link(temp.path().c_str(), target.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return HostError::io(target, last_error());
}

Result<fs::path> place_unique_file(const fs::path& dir, std::string_view stem, std::string_view ext,
                                   std::string_view content, std::optional<fs::perms> mode) {
  const fs::path first = dir / fmt::format("{}{}", stem, ext);
  TempFile temp;
  if (auto ec = temp.create(dir, content, mode)) return HostError::io(first, ec);
  // Four digits keep the byte order of the names equal to their claim order.
  for (unsigned n = 0; n <= 9999; ++n) {
    fs::path target = n == 0 ? first : dir / fmt::format("{}_{:04}{}", stem, n, ext);
    if (::link(temp.path().c_str(), target.c_str()) == 0) return target;
    if (errno != EEXIST) return HostError::io(target, last_error());
  }
  return HostError::io(first, std::error_code(EEXIST, std::generic_category()));
}

}  // namespace kelvo::host
