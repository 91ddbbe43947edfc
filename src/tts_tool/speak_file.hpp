#pragma once
// The audio files of the speaking tool: "speak-{n}.wav" in a shared folder (the temporary
// folder by default), n being nanoseconds since the Unix epoch.
//
// The folder is shared and the names are predictable, so a file is never opened by name
// alone: it is created exclusively (O_CREAT | O_EXCL, which also refuses a symbolic link in
// its place) with mode 0600, so another user's planted file or link is never written
// through, and two writers in the same nanosecond never replace each other's file. A name
// that is taken moves the claim to the next number, in the same form.
#include <filesystem>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>

namespace kelvo::tts_tool {

using SpeakStamp = unsigned __int128;

// Nanoseconds from the Unix epoch to now; 0 when the clock is before the epoch.
SpeakStamp speak_stamp_now() noexcept;

// "speak-{stamp}.wav" in decimal.
std::string speak_file_name(SpeakStamp stamp);

// Creates the first free "speak-{n}.wav" in `dir` for n = stamp, stamp + 1, ... and writes
// `bytes` to it. A failed write removes the file it created. Returns the path (`dir` joined
// with the name).
boost::system::result<std::filesystem::path, std::error_code> write_speak_file(const std::filesystem::path& dir,
                                                                               SpeakStamp stamp,
                                                                               std::string_view bytes);

// "{description} (os error {code})".
std::string os_error_text(const std::error_code& ec);

}  // namespace kelvo::tts_tool
