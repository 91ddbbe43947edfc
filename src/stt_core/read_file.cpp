/*
 * Turns the file layer's buffer or error code into the speech stack's Bytes or Io error.
 */
#include "stt_core/read_file.hpp"

#include <string>

#include "core/file.hpp"

namespace kelvo::stt_core {

SttResult<Bytes> read_whole_file(const std::filesystem::path& path) {
  auto content = file::read_regular_buffer(path);
  if (!content) {
    const std::error_code ec = content.error();
    // Only this refusal puts the path in front of the message.
    if (ec == file::errc::not_regular) return SttError::io(path.string() + ": " + ec.message());
    return SttError::io(ec);
  }
  return Bytes::adopt(std::move(content->data), content->size);
}

}  // namespace kelvo::stt_core
