#include "stt_core/read_file.hpp"

#include <string>

#include "core/file.hpp"

namespace kelvo::stt_core {

SttError file_error(const std::filesystem::path& path, std::error_code ec) {
  if (ec == file::errc::not_regular) return SttError::io(path.string() + ": " + ec.message());
  return SttError::io(ec);
}

SttResult<Bytes> read_whole_file(const std::filesystem::path& path) {
  auto content = file::read_regular_buffer(path);
  if (!content) return file_error(path, content.error());
  return Bytes::adopt(std::move(content->data), content->size);
}

SttResult<WholeFile> open_whole_file(const std::filesystem::path& path) {
  auto mapped = file::MappedFile::open(path, file::MappedFile::kWorthwhile);
  if (!mapped) return file_error(path, mapped.error());
  WholeFile whole;
  if (*mapped) {
    whole.mapped = std::move(*mapped);
    return whole;
  }
  auto read = read_whole_file(path);
  if (!read) return read.error();
  whole.bytes = std::move(*read);
  return whole;
}

}  // namespace kelvo::stt_core
