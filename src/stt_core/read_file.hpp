#pragma once
// Reading an audio file whole, with the system's error as the speech error.
#include <filesystem>

#include "stt_core/bytes.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_core {

// The bytes of the regular file at `path` (links followed), read by the size it has when
// opened; Io with the system's error of the open or of a read. Anything but a regular file (a
// FIFO, a device, a socket) is refused at once with Io "{path}: not a regular file": such a
// path could block the open or never end, and paths come from outside (a model's tool call).
// A folder keeps the system's "Is a directory". Blocks on the disk: callers on an event loop
// run it on the blocking pool.
SttResult<Bytes> read_whole_file(const std::filesystem::path& path);

}  // namespace kelvo::stt_core
