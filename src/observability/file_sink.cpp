#include "observability/file_sink.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "runtime/run_blocking.hpp"

namespace kelvo::observability {

namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Appends from this process to one file are taken one at a time. Paths are striped over a
// fixed set of locks, so the table never grows; two files that share a stripe merely wait
// for each other.
std::mutex& lock_for(const std::string& path) {
  static std::array<std::mutex, 64> stripes;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  const std::string key = ec ? path : absolute.lexically_normal().string();
  return stripes[std::hash<std::string>{}(key) % stripes.size()];
}

}  // namespace

Result<void> FileSink::append_line(const std::string& path, std::string line) {
  line.push_back('\n');
  std::lock_guard lock(lock_for(path));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return AgentError::internal("file sink open: " + os_error(errno));
  std::string_view rest = line;
  Result<void> outcome;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = AgentError::internal("file sink write: " + os_error(errno));
      break;
    }
    if (n == 0) {
      outcome = AgentError::internal("file sink write: write zero");
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return outcome;
}

Task<Result<void>> FileSink::write(std::string line) {
  auto append = [path = path_, line = std::move(line)]() mutable { return append_line(path, std::move(line)); };
  try {
    auto appending = runtime::run_blocking(std::move(append));
    co_return co_await std::move(appending);
  } catch (const std::exception&) {
    co_return AgentError::internal("file sink open: background task failed");
  }
}

}  // namespace kelvo::observability
