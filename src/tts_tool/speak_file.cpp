/*
 * Turns a clock reading into a file name and writes audio under the first such name that can be
 * created. write_speak_file counts upward while names are taken, then returns the path once all
 * bytes are written, or the first error. Errors travel as errno values, which os_error_text words
 * for the caller.
 */
#include "tts_tool/speak_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace kelvo::tts_tool {

namespace {

// Planted files could keep a claim moving forever; a folder that full is treated as taken.
constexpr unsigned kMaxClaims = 1u << 16;

// Call it straight after the failed call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

SpeakStamp speak_stamp_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Without the test, a negative count would wrap to a huge unsigned stamp.
  return ns < 0 ? 0 : static_cast<SpeakStamp>(ns);
}

std::string speak_file_name(SpeakStamp stamp) {
  // The largest unsigned 128-bit value has 39 decimal digits, so 40 places are enough.
  char digits[40];
  std::size_t n = 0;
  // Runs at least once, so stamp 0 gives "0". Digits come out lowest first: 120 is stored as 0, 2,
  // 1 and read backwards below.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<unsigned>(stamp % 10));
    stamp /= 10;
  } while (stamp != 0);
  std::string out = "speak-";
  while (n > 0) out.push_back(digits[--n]);
  out += ".wav";
  return out;
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
}

boost::system::result<std::filesystem::path, std::error_code> write_speak_file(const std::filesystem::path& dir,
                                                                               SpeakStamp stamp,
                                                                               std::string_view bytes) {
  for (unsigned claim = 0; claim < kMaxClaims; ++claim) {
    std::filesystem::path path = dir / speak_file_name(stamp + claim);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next number; other failures, such as a missing folder,
      // end the search.
      if (errno == EEXIST || errno == ELOOP) continue;
      return last_error();
    }
    std::error_code ec;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        break;
      }
      // A write may take fewer bytes than offered, so the loop resumes from what was accepted.
      done += static_cast<std::size_t>(w);
    }
    // Closing can report a late write error, but an earlier error is kept in preference.
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) {
      ::unlink(path.c_str());
      return ec;
    }
    return path;
  }
  // All 65536 names from stamp onward were taken.
  return std::error_code(EEXIST, std::generic_category());
}

}  // namespace kelvo::tts_tool
