#pragma once
// Audio made on the spot for decoding tests: hand-built WAV files and containers written by
// the audio library's own encoders and muxers.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::testing {

// A RIFF WAVE file: `format` 1 (integer PCM), 3 (float) or another tag with raw `data`;
// `samples` interleaved, written as `bits`-bit little-endian values.
std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data);
std::string wav_i16(const std::vector<std::int16_t>& samples, std::uint16_t channels, std::uint32_t rate);

// `samples` (interleaved floats in [-1, 1]) encoded with `encoder` into the container of
// `muxer`: for instance ("flac", "flac"), ("mp3", "libmp3lame"), ("ogg", "libvorbis"),
// ("ogg", "flac"), ("ogg", "libopus"), ("ipod", "aac"), ("adts", "aac"), ("webm",
// "libopus"). An encoder that takes a shorter last frame gets exactly the samples given; one
// that does not (the ADPCM ones) gets its last frame padded with silence. Throws
// std::runtime_error when the library cannot do it.
std::string encode_audio(const std::string& muxer, const std::string& encoder, const std::vector<float>& samples,
                         int sample_rate, int channels);

// `n` bytes from a fixed pseudo-random sequence: as integer samples they cover the whole range,
// as float samples every class of value (NaN with payloads, infinities, subnormals, -0).
std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed);

// WAV files of pseudo-random samples in every stored sample type, with stereo, three and six
// channels, and one cut inside its last frame: inputs whose decoded bits tests pin.
struct WavFixture {
  std::string name;
  std::string bytes;
};
std::vector<WavFixture> pcm_wav_fixtures();

// A sine of `hz` at `amplitude`, `seconds` long, the same on every channel.
std::vector<float> sine(double hz, double seconds, int sample_rate, int channels, double amplitude = 0.5);

}  // namespace kelvo::testing
