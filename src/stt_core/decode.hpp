#pragma once
// Decoding an encoded audio input (a file or a buffer in a container) to PCM: interleaved f32
// samples at the track's own rate and channel count. No resampling and no downmix happen here.
//
// Containers: WAV (PCM, G.711, IMA and Microsoft ADPCM), Ogg (Vorbis, FLAC), FLAC, MP3,
// MP4/M4A (AAC) and ADTS AAC. Anything else fails at the probe (WebM among them) or at decoder
// creation (Opus among them). A track holds the samples of its stream's own length: what the
// stream marks as lying before its start or past its end (a codec's priming, the padding of
// its last packet) is not part of it. The whole input and the whole output are held in
// memory; the call blocks, so tasks run it on the blocking pool.
#include "stt_core/audio_input.hpp"
#include "stt_core/stt_error.hpp"

namespace kelvo::stt_core {

// Where decoding puts its samples as it goes: interleaved f32 in whole frames, in decoding
// order, handed over in small blocks that are still in cache when the sink copies or folds
// them into what it keeps.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // Once, before any samples: the track's rate and channel count, and how many samples the
  // input plausibly decodes to (the container's duration, never more than its size can hold;
  // 0 when it says nothing). Only a hint for sizing: the stream may give more or fewer.
  virtual void begin(std::uint32_t sample_rate, std::uint16_t channels, std::size_t expected_samples) = 0;
  // The next `n` samples, a whole number of frames.
  virtual void append(const float* samples, std::size_t n) = 0;
};

// Decodes `input` into `sink`, with the errors of `decode_to_pcm`. After a failure the sink
// holds whatever came before it; callers drop it.
SttResult<void> decode_into(AudioInput input, PcmSink& sink);

// Failures are AudioDecode with "cannot load {library}: {}" when the decoding libraries are
// not there (they are loaded on the first decode), "decode_to_pcm called with already-decoded PCM input", "probe:
// {}", "no decodable track", "track missing sample rate", "track missing channel layout",
// "codec: {}", "packet: {}" or "decode: {}", or Io when a file cannot be read. The end of the
// input ends decoding normally; a decode error fails the call with nothing returned.
SttResult<PcmAudio> decode_to_pcm(AudioInput input);

// The format hint of a path: the part of its file name after the last dot, when the name has
// a dot that is not its first character and the part is valid UTF-8.
std::optional<std::string> extension_hint(const std::filesystem::path& path);

}  // namespace kelvo::stt_core
