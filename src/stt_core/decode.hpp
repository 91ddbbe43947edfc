#pragma once
// Decoding an encoded audio input (a file or a buffer in a container) to PCM: interleaved f32
// samples at the track's own rate and channel count. No resampling and no downmix happen here.
//
// Containers: WAV (PCM, G.711, IMA and Microsoft ADPCM), Ogg (Vorbis, FLAC), FLAC, MP3,
// MP4/M4A (AAC) and ADTS AAC. Anything else fails at the probe (WebM among them) or at decoder
// creation (Opus among them). The whole input and the whole output are held in memory; the
// call blocks, so tasks run it on the blocking pool.
#include "stt_core/audio_input.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_core {

// Failures are AudioDecode with "decode_to_pcm called with already-decoded PCM input", "probe:
// {}", "no decodable track", "track missing sample rate", "track missing channel layout",
// "codec: {}", "packet: {}" or "decode: {}", or Io when a file cannot be read. The end of the
// input ends decoding normally; a decode error fails the call with nothing returned.
SttResult<PcmAudio> decode_to_pcm(AudioInput input);

// The format hint of a path: the part of its file name after the last dot, when the name has
// a dot that is not its first character and the part is valid UTF-8.
std::optional<std::string> extension_hint(const std::filesystem::path& path);

}  // namespace kelvo::stt_core
