/*
 * Builds a 16-bit PCM WAV file in one string. The header goes out first with two size fields left
 * at zero, the converted samples follow, and the sizes are patched in once the data is known to
 * fill whole frames. The byte helpers write each number low byte first, whatever the host's byte
 * order.
 */
#include "tts_core/wav.hpp"

#include <cmath>
#include <limits>

namespace kelvo::tts_core {

namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Overwrites four bytes already in the string, so at + 4 must not pass its end.
void patch_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The integer-PCM sub-format identifier 00000001-0000-0010-8000-00aa00389b71, as stored.
constexpr unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

}  // namespace

std::int16_t wav_sample(float sample) noexcept {
  if (std::isnan(sample)) return 0;
  float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  // 0.5 scales to 16383.5 and becomes 16383; -1 becomes -32767, so full scale is symmetric.
  float scaled = std::trunc(clamped * 32767.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

stt_core::SttResult<std::string> encode_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                            std::uint16_t channels) {
  const std::uint16_t ch = channels == 0 ? 1 : channels;
  const std::uint32_t rate = sample_rate == 0 ? 1 : sample_rate;
  const bool extensible = ch > 2;
  // RIFF and WAVE take 12 bytes, the fmt chunk 8 + 16 or 8 + 40, and the data chunk's head 8: 44
  // or 68. The patch offsets below depend on this matching what is written.
  const std::size_t header = extensible ? 68 : 44;
  // The format's sizes are 32-bit: more data than that cannot be described.
  if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - header) / 2) {
    return stt_core::SttError::internal("wav write_sample: too much data for a WAV file");
  }

  std::string out;
  out.reserve(header + 2 * samples.size());
  out += "RIFF";
  put_u32(out, 0);  // patched below
  out += "WAVE";
  out += "fmt ";
  put_u32(out, extensible ? 40 : 16);
  put_u16(out, extensible ? 0xFFFE : 1);
  put_u16(out, ch);
  put_u32(out, rate);
  // Bytes per second: 16000 Hz in stereo gives 64000.
  put_u32(out, rate * ch * 2u);
  put_u16(out, static_cast<std::uint16_t>(ch * 2u));
  put_u16(out, 16);
  if (extensible) {
    // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format.
    put_u16(out, 22);
    put_u16(out, 16);
    const unsigned bits = ch < 18 ? ch : 18;
    // Six channels give (1 << 6) - 1 = 63.
    put_u32(out, (1u << bits) - 1u);
    out.append(reinterpret_cast<const char*>(kPcmSubFormat), sizeof kPcmSubFormat);
  }
  out += "data";
  put_u32(out, 0);  // patched below

  for (float s : samples) {
    const auto v = static_cast<std::uint16_t>(wav_sample(s));
    put_u16(out, v);
  }

  // Five samples in stereo fail here, while no samples at all pass and give a file with just the
  // header.
  if (samples.size() % ch != 0) {
    return stt_core::SttError::internal(
        "wav finalize: The number of samples written is not a multiple of the number of channels.");
  }
  const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
  // The RIFF size leaves out its own 8-byte head; the data size sits in the header's last four
  // bytes. Neither sum overflows, thanks to the size check at the top.
  patch_u32(out, 4, static_cast<std::uint32_t>(header - 8) + data_bytes);
  patch_u32(out, header - 4, data_bytes);
  return out;
}

stt_core::SttResult<std::string> encode_wav(const AudioOutput& output) {
  return encode_wav(output.samples, output.sample_rate, output.channels);
}

}  // namespace kelvo::tts_core
