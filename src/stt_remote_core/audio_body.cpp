/*
 * Supplies what a request needs to send audio: a file's bytes, a media type for a known format,
 * and a normalised file extension. The three functions are independent and share no state; only
 * the file read is asynchronous.
 */
#include "stt_remote_core/audio_body.hpp"

#include <boost/system/system_error.hpp>

#include "core/text.hpp"
#include "runtime/run_blocking.hpp"
#include "stt_core/read_file.hpp"

namespace kelvo::stt_remote_core {

using stt_core::SttError;
using stt_core::SttResult;

Task<SttResult<stt_core::Bytes>> read_audio_file(std::filesystem::path path) {
  // The closure owns the path, so the worker does not depend on the caller's copy.
  auto read = [path = std::move(path)] { return stt_core::read_whole_file(path); };
  try {
    co_return co_await runtime::run_blocking(std::move(read));
  } catch (const boost::system::system_error& e) {
    // An aborted operation is a cancellation, so it keeps unwinding instead of turning into an Io
    // result. This handler must precede the std::exception one, which would also catch it. Errors
    // that read_whole_file returns rather than throws pass through unchanged.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return SttError::io("background task failed");
  } catch (const std::exception&) {
    co_return SttError::io("background task failed");
  }
}

std::string_view audio_content_type(const stt_core::AudioFormat& format) {
  switch (format.kind) {
    case stt_core::AudioFormat::Kind::Pcm:
    case stt_core::AudioFormat::Kind::Wav: return "audio/wav";
    case stt_core::AudioFormat::Kind::Mp3: return "audio/mpeg";
    case stt_core::AudioFormat::Kind::Flac: return "audio/flac";
    case stt_core::AudioFormat::Kind::Ogg: return "audio/ogg";
    case stt_core::AudioFormat::Kind::Opus: return "audio/opus";
    case stt_core::AudioFormat::Kind::Webm: return "audio/webm";
    case stt_core::AudioFormat::Kind::Mp4: return "audio/mp4";
    case stt_core::AudioFormat::Kind::Aac: return "audio/aac";
    case stt_core::AudioFormat::Kind::Mulaw: return "audio/basic";
  }
  // Reached only for a kind outside the enum.
  return "audio/wav";
}

std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".wav" has no extension. "a.tar.GZ" gives "gz", and
  // "clip." gives an empty string.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    // Changes only A to Z, independent of locale: 'W' (87) becomes 'w' (119). Bytes of multi-byte
    // UTF-8 characters lie outside that range and stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

}  // namespace kelvo::stt_remote_core
