#include "stt_core/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvo::stt_core {

SttResult<Bytes> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SttError::io(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return SttError::io(std::error_code(e, std::generic_category()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Bytes::adopt(std::move(out));
}

}  // namespace kelvo::stt_core
