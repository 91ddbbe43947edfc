#include "stt_core/read_file.hpp"

#include <string>

#include "core/file.hpp"

namespace kelvo::stt_core {
namespace {

// The speech error of a failed open or read of the file at `path`.
SttError file_error(const std::filesystem::path& path, std::error_code ec) {
  if (ec == file::errc::not_regular) return SttError::io(path.string() + ": " + ec.message());
  return SttError::io(ec);
}

}  // namespace

SttResult<Bytes> read_whole_file(const std::filesystem::path& path) {
  auto content = file::read_regular_buffer(path);
  if (!content) return file_error(path, content.error());
  return Bytes::adopt(std::move(content->data), content->size);
}

SttResult<WholeFile> open_whole_file(const std::filesystem::path& path) {
  auto whole = file::map_or_read_regular(path, file::MappedFile::kWorthwhile);
  if (!whole) return file_error(path, whole.error());
  WholeFile out;
  out.mapped = std::move(whole->mapped);
  if (!out.mapped) out.bytes = Bytes::adopt(std::move(whole->read.data), whole->read.size);
  return out;
}

}  // namespace kelvo::stt_core
