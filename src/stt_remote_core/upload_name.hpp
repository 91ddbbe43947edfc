#pragma once
// The file name an audio upload carries in a multipart form.
#include <filesystem>
#include <optional>
#include <string>

#include "stt_core/audio_format.hpp"

namespace kelvo::stt_remote_core {

// The path's last component when it is a normal file name in valid UTF-8 (whatever its
// extension), else "audio.{extension of format}".
std::string upload_file_name(const std::optional<std::filesystem::path>& path, const stt_core::AudioFormat& format);

}  // namespace kelvo::stt_remote_core
