#pragma once
// The bytes a batch request sends for an audio input.
#include <filesystem>

#include "runtime/task.hpp"
#include "stt_core/audio_format.hpp"
#include "stt_core/bytes.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_remote_core {

// The whole file, read on the blocking pool: Io with the system's error, or Io "background
// task failed" when the worker itself fails.
Task<stt_core::SttResult<stt_core::Bytes>> read_audio_file(std::filesystem::path path);

// The media type of stated audio bytes: pcm and wav "audio/wav", mp3 "audio/mpeg", mulaw
// "audio/basic", the others "audio/{name}" of their kind (mp4 "audio/mp4", aac "audio/aac").
std::string_view audio_content_type(const stt_core::AudioFormat& format);

// The file name's extension compared without regard to ASCII case (the part after the last
// dot of a name whose only dot is not its first character), lower-cased; empty when there is
// none or it is not valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace kelvo::stt_remote_core
