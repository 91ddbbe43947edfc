#pragma once
// Reading an audio file whole, with the system's error as the speech error.
#include <filesystem>

#include "stt_core/bytes.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_core {

// The file's bytes, or Io with the system's error of the open or of a read. Blocks: callers
// on an event loop run it on the blocking pool.
SttResult<Bytes> read_whole_file(const std::filesystem::path& path);

}  // namespace kelvo::stt_core
