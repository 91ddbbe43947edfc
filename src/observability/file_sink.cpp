#include "observability/file_sink.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>

#include "core/file.hpp"
#include "runtime/run_blocking.hpp"

namespace kelvo::observability {

namespace {

// The system's description and its number for errno values; the file kit's own conditions
// (a NUL in the path, a write cut short) by their description alone.
std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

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
  std::lock_guard lock(lock_for(path));
  auto fd = file::open_append(path);
  if (!fd) return AgentError::internal("file sink open: " + os_error(fd.error()));
  if (auto ec = file::append_record(fd->get(), line)) return AgentError::internal("file sink write: " + os_error(ec));
  return {};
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
