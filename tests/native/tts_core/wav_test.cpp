// WAV files in memory: headers, sample conversion and the refusal of partial frames.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tts_core/wav.hpp"

namespace kelvo::tts_core {
namespace {

// Encodes float samples to WAV strings and checks the result byte by byte, without a second WAV
// library. The little-endian readers pick integers out of the string, and read_header builds on
// them to find where the data chunk begins. The header tests compare sizes and fields with that
// result, while the sample test reads from offset 44 directly, as its file is mono. The last tests
// cover the failure text and the overload that takes a whole output.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so b[at] ends in the low bits: 24 00 00 00 gives 0x24, or 36.
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the rest.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::int16_t sample_at(const std::string& b, std::size_t at) { return static_cast<std::int16_t>(u16_at(b, at)); }

struct Header {
  std::size_t size;
  std::uint32_t riff_size, fmt_size, rate, byte_rate, data_size;
  std::uint16_t tag, channels, align, bits;
};

Header read_header(const std::string& b) {
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  Header h{};
  h.riff_size = u32_at(b, 4);
  h.fmt_size = u32_at(b, 16);
  h.tag = u16_at(b, 20);
  h.channels = u16_at(b, 22);
  h.rate = u32_at(b, 24);
  h.byte_rate = u32_at(b, 28);
  h.align = u16_at(b, 32);
  h.bits = u16_at(b, 34);
  // The fmt body starts at 20, and the data tag and its length take 8 more bytes: a body of 16
  // gives 44, one of 40 gives 68.
  h.size = 20 + h.fmt_size + 8;
  EXPECT_EQ(b.substr(h.size - 8, 4), "data");
  h.data_size = u32_at(b, h.size - 4);
  return h;
}

TEST(Wav, HeadersFollowTheChannelCountAndDefaultZeroRateAndChannels) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t header;
    std::uint16_t tag, written_channels;
    std::uint32_t written_rate;
  };
  const std::vector<Case> cases = {
      {0, 16000, 1, 44, 1, 1, 16000},      // an empty mono file: 44 bytes, RIFF size 36
      {4, 16000, 0, 44, 1, 1, 16000},      // no channels is mono
      {4, 0, 1, 44, 1, 1, 1},              // no rate is 1 Hz
      {4, 44100, 2, 44, 1, 2, 44100},      // stereo keeps the plain form
      {6, 48000, 3, 68, 0xFFFE, 3, 48000}, // more than two: the extensible form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.rate << " Hz");
    auto wav = encode_wav(std::vector<float>(c.samples, 0.25f), c.rate, c.channels);
    ASSERT_TRUE(wav);
    // Stops here on a wrong size, because read_header indexes the string unchecked. The sample
    // count covers all channels together: 6 samples on 3 channels are 2 frames and 12 bytes, so 68
    // + 12 = 80.
    ASSERT_EQ(wav->size(), c.header + 2 * c.samples);
    Header h = read_header(*wav);
    EXPECT_EQ(h.size, c.header);
    EXPECT_EQ(h.riff_size, c.header - 8 + 2 * c.samples);
    EXPECT_EQ(h.data_size, 2 * c.samples);
    EXPECT_EQ(h.tag, c.tag);
    EXPECT_EQ(h.channels, c.written_channels);
    EXPECT_EQ(h.rate, c.written_rate);
    EXPECT_EQ(h.byte_rate, c.written_rate * c.written_channels * 2);
    EXPECT_EQ(h.align, c.written_channels * 2);
    EXPECT_EQ(h.bits, 16);
  }
}

TEST(Wav, TheExtensibleHeaderCarriesTheChannelMaskAndThePcmSubFormat) {
  // One low bit per channel, up to 18 bits; 20 channels still get the 18-bit mask.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> cases = {{3, 0x7}, {8, 0xFF}, {18, 0x3FFFF}, {20, 0x3FFFF}};
  for (const auto& [channels, mask] : cases) {
    auto wav = encode_wav(std::vector<float>(channels, 0.0f), 8000, channels);
    ASSERT_TRUE(wav);
    EXPECT_EQ(u32_at(*wav, 16), 40u);
    EXPECT_EQ(u16_at(*wav, 36), 22);  // extension size
    EXPECT_EQ(u16_at(*wav, 38), 16);  // valid bits
    EXPECT_EQ(u32_at(*wav, 40), mask) << channels;
    // The explicit length is needed because the literal holds zero bytes, which would otherwise
    // end the string after its first byte.
    const std::string guid("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    EXPECT_EQ(wav->substr(44, 16), guid);
  }
}

TEST(Wav, SamplesAreClampedScaledAndTruncatedInOrder) {
  // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. Fractions are cut
  // toward zero: 0.5 is 16383.5 and becomes 16383, -0.5 becomes -16383, and 0.99999 is about
  // 32766.67 and becomes 32766. NaN becomes 0.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {-7.0f, -32767}, {0.0f, 0},
      {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
      {0.99999f, 32766}, {1e-9f, 0},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.first);
  auto wav = encode_wav(samples, 16000, 1);
  ASSERT_TRUE(wav);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sample_at(*wav, 44 + 2 * i), cases[i].second) << "sample " << i;
    EXPECT_EQ(wav_sample(cases[i].first), cases[i].second);
  }
}

TEST(Wav, SamplesThatDoNotFillWholeFramesFailWithTheFinalizeText) {
  // Three samples over two channels leave the second frame half filled.
  auto wav = encode_wav(std::vector<float>{0.1f, 0.2f, 0.3f}, 16000, 2);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().display(),
            "internal: wav finalize: The number of samples written is not a multiple of the number of channels.");
}

TEST(Wav, AnOutputIsEncodedFromItsSamplesAlone) {
  AudioOutput out;
  out.samples = {0.5f, -0.5f};
  out.sample_rate = 22050;
  out.channels = 2;
  // These bytes and the Mp3 format contradict the samples on purpose: if either had an influence,
  // the result would differ from the direct call below.
  out.container_bytes = Bytes::copy("ignored");
  out.format = AudioFormat::of(AudioFormat::Kind::Mp3);
  auto wav = encode_wav(out);
  ASSERT_TRUE(wav);
  EXPECT_EQ(*wav, *encode_wav(out.samples, 22050, 2));
}

}  // namespace
}  // namespace kelvo::tts_core
